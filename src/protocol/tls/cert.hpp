#pragma once
// How a connection judges the server's certificate list, and the small DER reader for the
// few certificate fields read here rather than by OpenSSL's X.509 verifier.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "protocol/tls/crypto.hpp"
#include "protocol/tls/error.hpp"

namespace qm::tls {

using Der = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct CertPolicy {
  enum class Kind : std::uint8_t { Verify, Insecure, Reality };
  Kind kind = Kind::Verify;
  std::string server_name;                // the name the leaf must be valid for
  std::array<std::uint8_t, 32> auth_key{};  // Reality only

  // The key goes with the policy on every way out of a handshake, a time limit that cancels
  // it in the middle of an await included (the coroutine frame holding it is then destroyed
  // without running the code after that await).
  ~CertPolicy() { wipe(auth_key); }

  static CertPolicy verify(std::string name) { return {Kind::Verify, std::move(name), {}}; }
  static CertPolicy insecure(std::string name) { return {Kind::Insecure, std::move(name), {}}; }
  static CertPolicy reality(std::string name, const std::array<std::uint8_t, 32>& key) {
    return {Kind::Reality, std::move(name), key};
  }
};

// Judges the list (DER, leaf first) under the policy; yields whether the leaf was
// REALITY-authenticated. Verify (and Reality when the leaf is not authenticated) uses the
// roots as their sources are at that moment (system_roots()).
std::expected<bool, TlsError> verify_server_certificate(std::span<const Der> chain,
                                                        const CertPolicy& policy);

// ---- Roots and path validation ----

// The trusted roots as DER: the PEM certificates of the file named by SSL_CERT_FILE and the
// folder(s) named by SSL_CERT_DIR when either is set, otherwise the platform's own store
// (OpenSSL's default certificate file and folder; on Windows the ROOT system store).
// A root found twice is kept once. No certificate at all is an error listing what went
// wrong.
std::expected<std::vector<Der>, TlsError> load_system_roots();

struct X509Free {
  void operator()(X509* cert) const;
};
struct X509NameFree {
  void operator()(X509_NAME* name) const;
};

// A certificate as OpenSSL reads it from the start of some DER, and how many bytes it took.
struct DecodedCertificate {
  std::unique_ptr<X509, X509Free> cert;  // a reference of the caller's own
  std::size_t length = 0;
};

// OpenSSL's reading of the certificate at the start of `der`, or its reason why not. OpenSSL
// decodes the public key with the rest, which makes reading a certificate far dearer than
// anything else done with it here, so the last few certificates read on each thread are kept
// with their exact bytes: one seen again (a server's leaf read for CertificateVerify and then
// for the path, or the same server's list on the next connection) is not read again. Only
// identical bytes match.
std::expected<DecodedCertificate, std::string> decode_certificate(ByteView der);
// Drops the certificates kept on the calling thread, so the next connection reads its
// server's as the first one does (for measuring that case).
void forget_decoded_certificates();

// A root as the verifier holds it: its subject, read up front for every root, and its DER
// (a view into the root list), read in full only when the root can be on the path.
// (OpenSSL's full reading decodes the public key, by far the dearest part, so reading all
// of a system store that way would cost tens of times more.)
struct TrustAnchor {
  ByteView der;
  std::unique_ptr<X509_NAME, X509NameFree> subject;
};

// One root as a trust anchor; a root whose structure or subject cannot be read is an error.
std::expected<TrustAnchor, TlsError> trust_anchor_from_der(ByteView der);

// Roots decoded for the verifier: the DER of each and its trust anchor (a view into the
// DER), and each root read in full the first time a path needs it, then kept. Shared, read
// only, by every connection that verifies against it; safe from any thread.
class SystemRoots {
 public:
  // Every root as a trust anchor; a root whose structure or subject cannot be read is an error.
  static std::expected<std::shared_ptr<const SystemRoots>, TlsError> decode(std::vector<Der> certs);

  const std::vector<Der>& certs() const { return certs_; }
  const std::vector<TrustAnchor>& anchors() const { return anchors_; }
  // Root `index` read in full (it lives as long as this object), or OpenSSL's reason why not.
  std::expected<X509*, std::string> certificate(std::size_t index) const;

  explicit SystemRoots(std::vector<Der> certs) : certs_(std::move(certs)) {}

 private:
  std::vector<Der> certs_;
  std::vector<TrustAnchor> anchors_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<X509, X509Free>> full_;  // guarded by mutex_
};

// The roots as load_system_roots would read them now, without reading them while their
// sources are unchanged: the decoded roots are kept with the identity of every source (path,
// size, modification and change times, inode; for a folder every entry), compared on each
// call. A source changed within the last second is read again each time, since a change
// that quick may not show in its times. Safe from any thread.
std::expected<std::shared_ptr<const SystemRoots>, TlsError> system_roots();

// Validates the path from the leaf (chain[0]) through the rest of the list, in any order, to
// one of the roots at the time `now` (Unix seconds), with serverAuth required and no
// revocation checking, then matches the leaf against the server name (an IP literal or a
// DNS name).
std::expected<void, TlsError> verify_chain_and_name(std::span<const Der> chain,
                                                    std::span<const Der> roots,
                                                    std::string_view server_name, std::uint64_t now);
// The same against roots already decoded.
std::expected<void, TlsError> verify_chain_and_name(std::span<const Der> chain, const SystemRoots& roots,
                                                    std::string_view server_name, std::uint64_t now);

// ---- DER reading ----

inline constexpr std::uint8_t kDerSequence = 0x30;
inline constexpr std::uint8_t kDerBitString = 0x03;
inline constexpr std::uint8_t kDerExplicitVersion = 0xA0;

struct DerElement {
  std::uint8_t tag = 0;             // the whole identifier byte: class, constructed bit, number
  ByteView value;                   // the content bytes, a view into the input
  std::size_t total_length = 0;     // header plus content

  // The whole element, header included.
  ByteView encoding() const { return {value.data() + value.size() - total_length, total_length}; }
};

// One element from the start of `d`; bytes after it are left to the caller. Lengths take
// the short form or one to three length bytes (non-minimal forms accepted).
std::expected<DerElement, TlsError> der_read_tlv(ByteView d);

// The elements of a SEQUENCE's content, which they must use up exactly.
std::expected<std::vector<DerElement>, TlsError> der_read_sequence(ByteView content);

struct CertificateParts {
  ByteView tbs_certificate;          // content of tbsCertificate
  ByteView signature_value;          // content of signatureValue, unused-bits byte included
  ByteView subject_public_key_info;  // content of subjectPublicKeyInfo
};

// The three parts of a certificate, views into `cert`.
std::expected<CertificateParts, TlsError> parse_certificate_der(ByteView cert);

using Ed25519Key = std::array<std::uint8_t, 32>;

// The certificate's Ed25519 public key; std::nullopt when its key is of another kind.
std::expected<std::optional<Ed25519Key>, TlsError> read_ed25519_key(ByteView cert);

// The REALITY rule: the leaf is authenticated when its key is Ed25519 and its signature is
// HMAC-SHA512 under the auth key over that key.
std::expected<bool, TlsError> reality_certificate_check(ByteView leaf,
                                                        const std::array<std::uint8_t, 32>& auth_key);

}  // namespace qm::tls
