#pragma once
// What the credential store writes for each secret, shared by the Windows Credential
// Manager and the desktop's Secret Service: the entry names, the UTF-16 form of a secret
// and the store's size limit. Pure functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/secret.hpp"
#include "core/ports/ports.hpp"

namespace qm::platform {

// The Credential Manager refuses a blob over 2560 bytes; a secret is counted in UTF-16
// code units so that both stores accept exactly the same secrets.
inline constexpr std::size_t kMaxSecretUnits = 1280;
// Name limits of the Windows store (wincred.h: CRED_MAX_GENERIC_TARGET_NAME_LENGTH,
// CRED_MAX_USERNAME_LENGTH), in UTF-16 code units.
inline constexpr std::size_t kMaxTargetNameUnits = 32767;
inline constexpr std::size_t kMaxUserNameUnits = 513;

// One secret's place in the store: "subscription_token" under service "quillmarten" is
// the target "subscription_token.quillmarten".
struct CredentialEntry {
  std::string service;
  std::string user;
  std::string target;
  bool operator==(const CredentialEntry&) const = default;
};

std::string_view credential_user_name(CredentialKind kind);

// Composes the names and checks them against the store's limits; the error is a text.
std::expected<CredentialEntry, std::string> credential_entry(std::string_view service,
                                                             CredentialKind kind);

// The secret as the store keeps it: UTF-16 code units, little-endian, no terminator.
// Refused with a text when the secret is not valid UTF-8 or longer than the limit.
std::expected<std::vector<std::uint8_t>, std::string> encode_credential_blob(std::string_view secret);
// The reverse; an odd length or ill-formed UTF-16 is an error text.
std::expected<std::string, std::string> decode_credential_blob(std::span<const std::uint8_t> blob);

// The same checks as encode_credential_blob, for a store that keeps the UTF-8 text.
std::expected<void, std::string> check_secret(std::string_view secret);

// Overwrites a buffer that held a secret; the compiler may not drop it.
using qm::wipe_secret;
void wipe_secret(std::u16string& text);

}  // namespace qm::platform
