#include "protocol/tls/cert.hpp"

namespace qm::tls {

// Placeholder until certificate verification lands: only the insecure policy accepts.
std::expected<bool, TlsError> verify_server_certificate(std::span<const Der> chain,
                                                        const CertPolicy& policy) {
  if (chain.empty()) return std::unexpected(TlsError::cert("服务端未提供证书"));
  if (policy.kind == CertPolicy::Kind::Insecure) return false;
  return std::unexpected(TlsError::cert("certificate verification is not built yet"));
}

}  // namespace qm::tls
