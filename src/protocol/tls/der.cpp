// The minimal DER reader: just enough of X.690 to find a certificate's parts and its
// Ed25519 key. Everything else about certificates is OpenSSL's verifier's business.

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "protocol/tls/cert.hpp"

namespace qm::tls {

namespace {

// 1.3.101.112 (RFC 8410, 3)
inline constexpr std::array<std::uint8_t, 3> kEd25519Oid{0x2B, 0x65, 0x70};

}  // namespace

// Splits one tag-length-value element off the front of d and ignores what follows it; total_length
// covers header and content, so a caller can step to the next element. For example, 30 82 01 0A
// gives n = 2, length = 0x010A = 266, header = 4 and total_length = 270.
std::expected<DerElement, TlsError> der_read_tlv(ByteView d) {
  if (d.size() < 2) return std::unexpected(TlsError::cert("DER 截断"));
  const std::uint8_t tag = d[0];
  std::size_t length = d[1];
  std::size_t header = 2;
  if (length >= 0x80) {
    // Long form with one to three length bytes; 0x80 (indefinite) and longer forms are not DER
    // a certificate of ours needs.
    const std::size_t n = length & 0x7F;
    // The size test guarantees that each d[2 + i] read below exists, and three length bytes at
    // most keep the value under 2^24.
    if (n < 1 || n > 3 || d.size() < 2 + n) return std::unexpected(TlsError::cert("DER 长度字段非法"));
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | d[2 + i];
    header = 2 + n;
  }
  // Subtracting the header cannot wrap, because d is already known to hold at least that many
  // bytes.
  if (d.size() - header < length) return std::unexpected(TlsError::cert("DER 内容截断"));
  return DerElement{tag, d.subspan(header, length), header + length};
}

// Takes the content of a constructed element, without its own tag and length. Empty content gives
// an empty list, not an error, so callers check the count before indexing.
std::expected<std::vector<DerElement>, TlsError> der_read_sequence(ByteView content) {
  std::vector<DerElement> elements;
  while (!content.empty()) {
    auto element = der_read_tlv(content);
    if (!element) return std::unexpected(std::move(element.error()));
    // total_length is at least 2, so each pass shrinks the content and the loop ends.
    content = content.subspan(element->total_length);
    elements.push_back(*element);
  }
  return elements;
}

std::expected<CertificateParts, TlsError> parse_certificate_der(ByteView cert) {
  auto outer = der_read_tlv(cert);
  if (!outer) return std::unexpected(std::move(outer.error()));
  if (outer->tag != kDerSequence) return std::unexpected(TlsError::cert("Certificate 非 SEQUENCE"));

  auto fields = der_read_sequence(outer->value);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (fields->size() != 3) {
    return std::unexpected(TlsError::cert(fmt::format("Certificate 应有 3 个字段，实得 {}", fields->size())));
  }
  const DerElement& signature = (*fields)[2];
  if (signature.tag != kDerBitString) return std::unexpected(TlsError::cert("signatureValue 非 BIT STRING"));

  // These are the content bytes only; the tag and length of tbsCertificate are left out.
  const ByteView tbs = (*fields)[0].value;
  auto tbs_fields = der_read_sequence(tbs);
  if (!tbs_fields) return std::unexpected(std::move(tbs_fields.error()));
  // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo, after the
  // optional [0] version (RFC 5280, 4.1).
  const std::size_t v = !tbs_fields->empty() && tbs_fields->front().tag == kDerExplicitVersion ? 1 : 0;
  // With a version field v is 1, so seven fields are required and the key sits at index 6; without
  // it, six fields and index 5. Later fields such as extensions are not looked at.
  if (tbs_fields->size() < 6 + v) return std::unexpected(TlsError::cert("tbsCertificate 字段不足"));
  const DerElement& spki = (*tbs_fields)[5 + v];
  if (spki.tag != kDerSequence) return std::unexpected(TlsError::cert("subjectPublicKeyInfo 非 SEQUENCE"));

  // The signature value still begins with the BIT STRING's count of unused bits.
  return CertificateParts{tbs, signature.value, spki.value};
}

// Has three outcomes: an error for malformed DER, an empty optional for a well-formed certificate
// with another key algorithm, and the key itself.
std::expected<std::optional<Ed25519Key>, TlsError> read_ed25519_key(ByteView cert) {
  auto parts = parse_certificate_der(cert);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto spki = der_read_sequence(parts->subject_public_key_info);
  if (!spki) return std::unexpected(std::move(spki.error()));
  if (spki->size() != 2) return std::unexpected(TlsError::cert("SPKI 应有 2 个字段"));
  const DerElement& algorithm = (*spki)[0];
  if (algorithm.tag != kDerSequence) return std::unexpected(TlsError::cert("AlgorithmIdentifier 非 SEQUENCE"));
  auto algorithm_fields = der_read_sequence(algorithm.value);
  if (!algorithm_fields) return std::unexpected(std::move(algorithm_fields.error()));
  if (algorithm_fields->empty()) return std::unexpected(TlsError::cert("算法 OID 缺失"));
  const ByteView oid = algorithm_fields->front().value;
  if (!std::ranges::equal(oid, kEd25519Oid)) return std::optional<Ed25519Key>{};

  const DerElement& public_key = (*spki)[1];
  if (public_key.tag != kDerBitString) return std::unexpected(TlsError::cert("subjectPublicKey 非 BIT STRING"));
  ByteView key = public_key.value;
  // The first content byte of a BIT STRING counts its unused bits, so a 33-byte value becomes the
  // 32-byte key.
  if (!key.empty() && key.front() == 0x00) key = key.subspan(1);
  if (key.size() != 32) return std::unexpected(TlsError::cert("ed25519 公钥长度非法"));
  Ed25519Key out{};
  std::ranges::copy(key, out.begin());
  return out;
}

}  // namespace qm::tls
