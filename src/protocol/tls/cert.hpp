#pragma once
// How a connection judges the server's certificate list.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "protocol/tls/error.hpp"

namespace qm::tls {

using Der = std::vector<std::uint8_t>;

struct CertPolicy {
  enum class Kind : std::uint8_t { Verify, Insecure, Reality };
  Kind kind = Kind::Verify;
  std::string server_name;                // the name the leaf must be valid for
  std::array<std::uint8_t, 32> auth_key{};  // Reality only

  static CertPolicy verify(std::string name) { return {Kind::Verify, std::move(name), {}}; }
  static CertPolicy insecure(std::string name) { return {Kind::Insecure, std::move(name), {}}; }
  static CertPolicy reality(std::string name, const std::array<std::uint8_t, 32>& key) {
    return {Kind::Reality, std::move(name), key};
  }
};

// Judges the list (DER, leaf first) under the policy; yields whether the leaf was
// REALITY-authenticated.
std::expected<bool, TlsError> verify_server_certificate(std::span<const Der> chain,
                                                        const CertPolicy& policy);

}  // namespace qm::tls
