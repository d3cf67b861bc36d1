// The minimal DER reader: length forms, truncation, and the certificate fields it finds.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/tls/cert.hpp"

namespace qm::tls {
namespace {

using Buf = std::vector<std::uint8_t>;

// A DER element around the concatenated parts, with the shortest length form.
Buf tlv(std::uint8_t tag, std::initializer_list<Buf> parts) {
  Buf content;
  for (const Buf& p : parts) content.insert(content.end(), p.begin(), p.end());
  Buf out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Buf bytes(std::size_t n, std::uint8_t value) { return Buf(n, value); }

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Buf kEd25519Oid{0x06, 0x03, 0x2B, 0x65, 0x70};
const Buf kRsaOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Buf kNull{0x05, 0x00};

Buf spki(const Buf& oid, std::uint8_t key_tag, const Buf& key) {
  return tlv(0x30, {tlv(0x30, {oid}), tlv(key_tag, {key})});
}

// tbsCertificate fields: optional version, then serial, signature, issuer, validity,
// subject, subjectPublicKeyInfo, then whatever extra fields are given.
Buf tbs(bool v3, const Buf& key_info, std::initializer_list<Buf> extra = {}) {
  Buf fields;
  if (v3) fields = tlv(0xA0, {{0x02, 0x01, 0x02}});
  const Buf filler = cat({{0x02, 0x01, 0x01}, tlv(0x30, {kNull}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {})});
  fields = cat({fields, filler, key_info});
  for (const Buf& e : extra) fields = cat({fields, e});
  return tlv(0x30, {fields});
}

Buf certificate(const Buf& tbs_element, const Buf& signature = tlv(0x03, {{0x00, 0x01, 0x02}})) {
  return tlv(0x30, {tbs_element, tlv(0x30, {kNull}), signature});
}

struct TlvCase {
  std::string name;
  Buf input;
  std::string error;  // empty: success
  std::uint8_t tag = 0;
  Buf value{};
  std::size_t total = 0;
};

TEST(DerReadTlv, LengthFormsAndTruncation) {
  const std::vector<TlvCase> cases = {
      {"empty", {}, "DER 截断"},
      {"tag only", {0x30}, "DER 截断"},
      {"empty content", {0x30, 0x00}, "", 0x30, {}, 2},
      {"short form with trailing bytes left", {0x04, 0x01, 0xAA, 0xBB}, "", 0x04, {0xAA}, 3},
      {"indefinite length", {0x30, 0x80}, "DER 长度字段非法"},
      {"four length bytes", {0x30, 0x84, 0x00, 0x00, 0x00, 0x01}, "DER 长度字段非法"},
      {"long form cut inside its length bytes", {0x30, 0x82, 0x01}, "DER 长度字段非法"},
      {"long form, one byte, non-minimal", {0x04, 0x81, 0x01, 0xAA}, "", 0x04, {0xAA}, 4},
      {"long form, two bytes", {0x04, 0x82, 0x00, 0x01, 0xBB, 0xCC}, "", 0x04, {0xBB}, 5},
      {"long form, three bytes", {0x04, 0x83, 0x00, 0x00, 0x02, 0xAA, 0xBB}, "", 0x04, {0xAA, 0xBB}, 7},
      {"content past the end", {0x04, 0x05, 0xAA}, "DER 内容截断"},
      {"long-form content past the end", {0x04, 0x82, 0x01, 0x00, 0xAA}, "DER 内容截断"},
      {"context tag taken whole", {0xA3, 0x01, 0x00}, "", 0xA3, {0x00}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = der_read_tlv(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), TlsError::cert(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->tag, c.tag);
    EXPECT_EQ(Buf(got->value.begin(), got->value.end()), c.value);
    EXPECT_EQ(got->total_length, c.total);
  }
}

TEST(DerReadSequence, ElementsInOrderUntilUsedUp) {
  EXPECT_TRUE(der_read_sequence({}).value().empty());

  const Buf two{0x01, 0x01, 0xFF, 0x02, 0x00};
  const auto got = der_read_sequence(two);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].tag, 0x01);
  EXPECT_EQ((*got)[0].total_length, 3u);
  EXPECT_EQ((*got)[1].tag, 0x02);
  EXPECT_TRUE((*got)[1].value.empty());

  // A stray byte at the end is a truncated element, not something to ignore.
  EXPECT_EQ(der_read_sequence(Buf{0x01, 0x01, 0xFF, 0x02}).error(), TlsError::cert("DER 截断"));
  EXPECT_EQ(der_read_sequence(Buf{0x01, 0x01, 0xFF, 0x02, 0x03}).error(), TlsError::cert("DER 内容截断"));
}

struct CertCase {
  std::string name;
  Buf cert;
  std::string error;
};

TEST(ParseCertificateDer, RefusesMalformedShapes) {
  const Buf key_info = spki(kRsaOid, 0x03, {0x00, 0x30, 0x00});
  const std::vector<CertCase> cases = {
      {"not a sequence", tlv(0x31, {tbs(true, key_info)}), "Certificate 非 SEQUENCE"},
      {"a fourth top-level field",
       tlv(0x30, {tbs(true, key_info), tlv(0x30, {}), tlv(0x03, {{0x00}}), tlv(0x30, {})}),
       "Certificate 应有 3 个字段，实得 4"},
      {"two top-level fields", tlv(0x30, {tbs(true, key_info), tlv(0x30, {})}), "Certificate 应有 3 个字段，实得 2"},
      {"signature not a bit string", certificate(tbs(true, key_info), tlv(0x04, {{0x00}})),
       "signatureValue 非 BIT STRING"},
      {"v1 with five fields", certificate(tlv(0x30, {{0x02, 0x01, 0x01}, tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {})})),
       "tbsCertificate 字段不足"},
      {"v3 with six fields",
       certificate(tlv(0x30, {tlv(0xA0, {{0x02, 0x01, 0x02}}), {0x02, 0x01, 0x01}, tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {})})),
       "tbsCertificate 字段不足"},
      {"key info not a sequence", certificate(tbs(true, tlv(0x31, {}))), "subjectPublicKeyInfo 非 SEQUENCE"},
      {"truncated inside tbsCertificate", certificate(tlv(0x30, {{0x02, 0x05, 0x01}})), "DER 内容截断"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_certificate_der(c.cert);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), TlsError::cert(c.error));
  }
}

TEST(ParseCertificateDer, FindsKeyInfoForBothVersions) {
  const Buf key_info = spki(kRsaOid, 0x03, {0x00, 0x30, 0x00});
  const Buf key_content(key_info.begin() + 2, key_info.end());
  const Buf signature = tlv(0x03, {{0x00}, bytes(200, 0x5A)});  // long-form length

  for (const bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "v3" : "v1");
    // Extensions after the key info, and bytes after the certificate, are not looked at.
    const Buf cert = cat({certificate(tbs(v3, key_info, {tlv(0xA3, {})}), signature), {0xEE, 0xEE}});
    const auto got = parse_certificate_der(cert);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(Buf(got->subject_public_key_info.begin(), got->subject_public_key_info.end()), key_content);
    EXPECT_EQ(got->signature_value.size(), 201u);
    EXPECT_EQ(got->signature_value.front(), 0x00);
  }
}

struct KeyCase {
  std::string name;
  Buf key_info;
  std::string error;              // empty: success
  std::optional<Buf> key{};       // on success: the key, or none when not Ed25519
};

TEST(ReadEd25519Key, KeyOrMarkOrError) {
  const Buf key = bytes(32, 0x42);
  const std::vector<KeyCase> cases = {
      {"three fields", tlv(0x30, {tlv(0x30, {kEd25519Oid}), tlv(0x03, {{0x00}, key}), kNull}), "SPKI 应有 2 个字段"},
      {"algorithm not a sequence", tlv(0x30, {tlv(0x31, {kEd25519Oid}), tlv(0x03, {{0x00}, key})}),
       "AlgorithmIdentifier 非 SEQUENCE"},
      {"algorithm empty", tlv(0x30, {tlv(0x30, {}), tlv(0x03, {{0x00}, key})}), "算法 OID 缺失"},
      {"rsa key", spki(kRsaOid, 0x03, {0x00, 0x30, 0x00}), "", std::nullopt},
      {"ed25519 oid under another tag", tlv(0x30, {tlv(0x30, {{0x04, 0x03, 0x2B, 0x65, 0x70}}), tlv(0x03, {{0x00}, key})}),
       "", key},
      {"key not a bit string", spki(kEd25519Oid, 0x04, cat({{0x00}, key})), "subjectPublicKey 非 BIT STRING"},
      {"31-byte key", spki(kEd25519Oid, 0x03, cat({{0x00}, bytes(31, 0x42)})), "ed25519 公钥长度非法"},
      {"33-byte key", spki(kEd25519Oid, 0x03, cat({{0x00}, bytes(33, 0x42)})), "ed25519 公钥长度非法"},
      {"key with unused-bits byte", spki(kEd25519Oid, 0x03, cat({{0x00}, key})), "", key},
      {"key without unused-bits byte", spki(kEd25519Oid, 0x03, key), "", key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_ed25519_key(certificate(tbs(true, c.key_info)));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), TlsError::cert(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_EQ(got->has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(Buf((*got)->begin(), (*got)->end()), *c.key);
    }
  }
  // Errors of the certificate's shape come first.
  EXPECT_EQ(read_ed25519_key(Buf{0x31, 0x00}).error(), TlsError::cert("Certificate 非 SEQUENCE"));
}

}  // namespace
}  // namespace qm::tls
