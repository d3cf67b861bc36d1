// Certificate judging: the policy, and path validation with OpenSSL's X.509 verifier.

// First: <wincrypt.h>, which the Windows socket headers bring in, defines X509_NAME as a
// macro, and OpenSSL's headers undo that only when they come after it.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "protocol/tls/cert.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/tls/openssl_error.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace qm::tls {

void X509Free::operator()(X509* cert) const { X509_free(cert); }
void X509NameFree::operator()(X509_NAME* name) const { X509_NAME_free(name); }

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate read afresh.
std::expected<DecodedCertificate, std::string> read_certificate(ByteView der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(take_openssl_error());
  return DecodedCertificate{std::move(cert), static_cast<std::size_t>(p - der.data())};
}

// A certificate that must fill `der` exactly: trailing bytes make it unreadable.
std::expected<X509Ptr, std::string> exact_certificate(std::expected<DecodedCertificate, std::string> decoded,
                                                      ByteView der) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->length != der.size()) return std::unexpected("trailing data after certificate");
  return std::move(decoded->cert);
}

std::expected<X509Ptr, std::string> parse_x509(ByteView der) { return exact_certificate(read_certificate(der), der); }
// The same through the per-thread store of certificates read lately.
std::expected<X509Ptr, std::string> parse_x509_kept(ByteView der) {
  return exact_certificate(decode_certificate(der), der);
}

// The certificates read lately on this thread. A connection's handshake runs on one thread,
// so what it reads for CertificateVerify is here when its path is judged; a handful covers a
// leaf and its intermediates for the last server or two.
class RecentCertificates {
 public:
  std::expected<DecodedCertificate, std::string> decode(ByteView der) {
    for (const Entry& entry : entries_) {
      if (entry.cert && entry.der.size() == der.size() && std::equal(der.begin(), der.end(), entry.der.begin())) {
        return share(entry);
      }
    }
    auto decoded = read_certificate(der);
    if (!decoded) return decoded;
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    entry.der.assign(der.begin(), der.end());
    entry.cert = std::move(decoded->cert);
    entry.length = decoded->length;
    return share(entry);
  }

 private:
  struct Entry {
    Der der;
    X509Ptr cert;
    std::size_t length = 0;
  };
  static DecodedCertificate share(const Entry& entry) {
    X509_up_ref(entry.cert.get());
    return DecodedCertificate{X509Ptr(entry.cert.get()), entry.length};
  }

  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

thread_local RecentCertificates recent_certificates;

// RFC 1123 host names (underscores tolerated, as seen in the wild), at most 253 bytes
// without the optional final dot. A last label of digits only would be an IP address
// that did not parse, so it is refused.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_label_numeric = false;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_label_numeric = true;
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (!digit) last_label_numeric = false;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !last_label_numeric;
}

// The leaf against the server name: an IP literal matches only iPAddress entries, a DNS name
// only dNSName entries (never the subject's common name).
std::expected<void, TlsError> match_server_name(X509* leaf, std::string_view server_name) {
  const std::string name(server_name);
  unsigned char ip[16];
  int ip_length = 0;
  // inet_pton reads up to a NUL byte, so a name holding one is never taken for an address
  // (nor for a DNS name).
  const bool has_nul = name.find('\0') != std::string::npos;
  if (!has_nul && inet_pton(AF_INET, name.c_str(), ip) == 1) {
    ip_length = 4;
  } else if (!has_nul && inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    ip_length = 16;
  } else if (!is_dns_name(name)) {
    return std::unexpected(TlsError::cert(fmt::format("SNI 非法: {}", server_name)));
  }

  int matched = 0;
  int mismatch_code = 0;
  if (ip_length > 0) {
    matched = X509_check_ip(leaf, ip, static_cast<std::size_t>(ip_length), 0);
    mismatch_code = X509_V_ERR_IP_ADDRESS_MISMATCH;
  } else {
    std::string_view host = name;
    if (host.back() == '.') host.remove_suffix(1);
    matched = X509_check_host(leaf, host.data(), host.size(),
                              X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                              nullptr);
    mismatch_code = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  if (matched == 1) return {};
  const std::string why = matched == 0 ? X509_verify_cert_error_string(mismatch_code) : take_openssl_error();
  ERR_clear_error();
  return std::unexpected(TlsError::cert(fmt::format("域名不匹配: {}", why)));
}

}  // namespace

std::expected<DecodedCertificate, std::string> decode_certificate(ByteView der) {
  return recent_certificates.decode(der);
}

void forget_decoded_certificates() { recent_certificates = RecentCertificates(); }

std::expected<TrustAnchor, TlsError> trust_anchor_from_der(ByteView der) {
  const auto refuse = [](std::string_view why) {
    return std::unexpected(TlsError::cert(fmt::format("信任根解析失败: {}", why)));
  };
  auto parts = parse_certificate_der(der);
  if (!parts) return refuse(parts.error().text);
  auto fields = der_read_sequence(parts->tbs_certificate);
  if (!fields) return refuse(fields.error().text);
  // serialNumber, signature, issuer, validity, subject after the optional version
  // (RFC 5280, 4.1); parse_certificate_der has made sure they are there.
  const std::size_t v = fields->front().tag == kDerExplicitVersion ? 1 : 0;
  const ByteView subject = (*fields)[4 + v].encoding();
  ERR_clear_error();
  const unsigned char* p = subject.data();
  std::unique_ptr<X509_NAME, X509NameFree> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
  if (!name) return refuse(take_openssl_error());
  return TrustAnchor{der, std::move(name)};
}

std::expected<std::shared_ptr<const SystemRoots>, TlsError> SystemRoots::decode(std::vector<Der> certs) {
  auto roots = std::make_shared<SystemRoots>(std::move(certs));
  roots->anchors_.reserve(roots->certs_.size());
  for (const Der& der : roots->certs_) {
    auto anchor = trust_anchor_from_der(der);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    roots->anchors_.push_back(std::move(*anchor));
  }
  roots->full_.resize(roots->certs_.size());
  return roots;
}

std::expected<X509*, std::string> SystemRoots::certificate(std::size_t index) const {
  {
    std::lock_guard lock(mutex_);
    if (full_[index]) return full_[index].get();
  }
  // Read outside the lock; of two threads reading the same root at once, one copy is kept.
  auto cert = parse_x509(anchors_[index].der);
  if (!cert) return std::unexpected(std::move(cert.error()));
  std::lock_guard lock(mutex_);
  if (!full_[index]) full_[index] = std::move(*cert);
  return full_[index].get();
}

std::expected<void, TlsError> verify_chain_and_name(std::span<const Der> chain,
                                                    std::span<const Der> roots,
                                                    std::string_view server_name, std::uint64_t now) {
  if (chain.empty()) return std::unexpected(TlsError::cert("服务端未提供证书"));
  if (roots.empty()) return std::unexpected(TlsError::cert("信任根为空"));
  auto decoded = SystemRoots::decode(std::vector<Der>(roots.begin(), roots.end()));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return verify_chain_and_name(chain, **decoded, server_name, now);
}

std::expected<void, TlsError> verify_chain_and_name(std::span<const Der> chain, const SystemRoots& roots,
                                                    std::string_view server_name, std::uint64_t now) {
  if (chain.empty()) return std::unexpected(TlsError::cert("服务端未提供证书"));
  const std::vector<TrustAnchor>& anchors = roots.anchors();
  if (anchors.empty()) return std::unexpected(TlsError::cert("信任根为空"));

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !intermediates || !ctx) {
    return std::unexpected(TlsError::cert(fmt::format("证书链校验失败: {}", take_openssl_error())));
  }
  // An intermediate the verifier cannot read cannot be part of any path: it is left out, and
  // a path that needed it fails below.
  for (const Der& der : chain.subspan(1)) {
    auto cert = parse_x509_kept(der);
    if (cert && sk_X509_push(intermediates.get(), cert->get()) > 0) cert->release();
  }
  ERR_clear_error();
  auto leaf = parse_x509_kept(chain.front());
  if (!leaf) return std::unexpected(TlsError::cert(fmt::format("叶子证书解析失败: {}", leaf.error())));

  // The verifier looks roots up by subject only: a root can be on a path when its subject
  // names the issuer of a certificate of the list or of a root already taken (or the
  // certificate itself, as an anchor). Only those are read in full and stored.
  std::vector<const X509_NAME*> wanted;
  const auto want = [&wanted](X509* cert) {
    wanted.push_back(X509_get_issuer_name(cert));
    wanted.push_back(X509_get_subject_name(cert));
  };
  want(leaf->get());
  for (int i = 0; i < sk_X509_num(intermediates.get()); ++i) want(sk_X509_value(intermediates.get(), i));
  std::vector<bool> taken(anchors.size(), false);
  for (std::size_t next = 0; next < wanted.size(); ++next) {
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      if (taken[i] || X509_NAME_cmp(anchors[i].subject.get(), wanted[next]) != 0) continue;
      taken[i] = true;
      auto root = roots.certificate(i);
      if (!root) return std::unexpected(TlsError::cert(fmt::format("信任根解析失败: {}", root.error())));
      // The store takes its own reference; a root given twice is kept once.
      if (X509_STORE_add_cert(store.get(), *root) != 1) {
        return std::unexpected(TlsError::cert(fmt::format("信任根解析失败: {}", take_openssl_error())));
      }
      wanted.push_back(X509_get_issuer_name(*root));
    }
  }

  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), intermediates.get()) != 1) {
    return std::unexpected(TlsError::cert(fmt::format("证书链校验失败: {}", take_openssl_error())));
  }
  // serverAuth required where a certificate limits its usage (RFC 5280, 4.2.1.12), and every
  // root is an anchor in its own right, whether self-signed or not.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    const std::string why = code != X509_V_OK ? X509_verify_cert_error_string(code) : take_openssl_error();
    ERR_clear_error();
    return std::unexpected(TlsError::cert(fmt::format("证书链校验失败: {}", why)));
  }
  return match_server_name(leaf->get(), server_name);
}

std::expected<bool, TlsError> verify_server_certificate(std::span<const Der> chain,
                                                        const CertPolicy& policy) {
  if (chain.empty()) return std::unexpected(TlsError::cert("服务端未提供证书"));
  switch (policy.kind) {
    case CertPolicy::Kind::Insecure:
      return false;
    case CertPolicy::Kind::Reality: {
      auto authenticated = reality_certificate_check(chain.front(), policy.auth_key);
      if (!authenticated) return std::unexpected(std::move(authenticated.error()));
      if (*authenticated) return true;
      // Not the node's own certificate: judged like any other, and the caller decides.
      break;
    }
    case CertPolicy::Kind::Verify:
      break;
  }
  auto roots = system_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto verified = verify_chain_and_name(chain, **roots, policy.server_name, unix_time_now());
  if (!verified) return std::unexpected(std::move(verified.error()));
  return false;
}

std::expected<bool, TlsError> reality_certificate_check(ByteView leaf,
                                                        const std::array<std::uint8_t, 32>& auth_key) {
  auto key = read_ed25519_key(leaf);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!key->has_value()) return false;
  auto parts = parse_certificate_der(leaf);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const ByteView signature = parts->signature_value;
  if (signature.empty() || signature.front() != 0x00) {
    return std::unexpected(TlsError::cert("签名 BIT STRING 含 unused bits"));
  }
  const ByteView mac = signature.subspan(1);
  if (mac.size() != 64) return false;
  const auto& public_key = **key;
  const auto expected = hmac(HashKind::Sha512, auth_key, public_key);
  return CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) == 0;
}

}  // namespace qm::tls
