#include "platform/credential_entry.hpp"

#include <fmt/format.h>

#include "core/model/utf8.hpp"
#include "platform/text.hpp"

namespace qm::platform {

namespace {

// An unpaired surrogate would come back as U+FFFD: such a blob is refused, not altered.
bool has_lone_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The end test comes first, so a high surrogate in last place is refused without reading
      // past the view.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return true;
      // Steps over the low half: in D83D DE00, DE00 would otherwise be taken for an unpaired unit.
      ++i;
    }
  }
  return false;
}

}  // namespace

std::string_view credential_user_name(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::SubscriptionToken: return "subscription_token";
    case CredentialKind::Password: return "password";
  }
  return "password";  // unreachable: the enumeration has two values
}

std::expected<CredentialEntry, std::string> credential_entry(std::string_view service,
                                                             CredentialKind kind) {
  if (service.empty()) return std::unexpected(std::string("the credential service name is empty"));
  CredentialEntry entry{std::string(service), std::string(credential_user_name(kind)), {}};
  entry.target = fmt::format("{}.{}", entry.user, entry.service);
  // Must precede the conversion below, which is given only valid UTF-8.
  if (!is_valid_utf8(entry.target)) {
    return std::unexpected(std::string("the credential service name is not valid UTF-8"));
  }
  // The prefix counts too: "password." takes 9 units, leaving 32758 for the service.
  if (utf8_to_utf16(entry.target).size() > kMaxTargetNameUnits) {
    return std::unexpected(fmt::format("the credential target name is longer than {} characters",
                                       kMaxTargetNameUnits));
  }
  if (entry.user.size() > kMaxUserNameUnits) {  // ASCII: bytes are code units
    return std::unexpected(fmt::format("the credential user name is longer than {} characters",
                                       kMaxUserNameUnits));
  }
  return entry;
}

namespace {

std::expected<std::u16string, std::string> secret_units(std::string_view secret) {
  if (!is_valid_utf8(secret)) return std::unexpected(std::string("the secret is not valid UTF-8 text"));
  auto units = utf8_to_utf16(secret);
  // A character outside the basic plane counts as two units, so 640 emoji of one code point each
  // reach the limit of 1280.
  if (units.size() > kMaxSecretUnits) {
    // Taken before the wipe, which empties the string and would make the message report 0.
    const auto length = units.size();
    wipe_secret(units);
    return std::unexpected(fmt::format(
        "the secret is too long for the credential store: {} UTF-16 code units, at most {}",
        length, kMaxSecretUnits));
  }
  return units;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_credential_blob(std::string_view secret) {
  auto units = secret_units(secret);
  if (!units) return std::unexpected(std::move(units.error()));
  auto blob = utf16le_bytes(*units, false);
  wipe_secret(*units);
  return blob;
}

std::expected<std::string, std::string> decode_credential_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() % 2 != 0) {
    return std::unexpected(fmt::format("the stored credential has an odd length of {} bytes", blob.size()));
  }
  auto units = utf16le_units(blob);
  if (has_lone_surrogate(units)) {
    wipe_secret(units);
    return std::unexpected(std::string("the stored credential is not valid UTF-16 text"));
  }
  auto text = utf16_to_utf8(units);
  wipe_secret(units);
  return text;
}

std::expected<void, std::string> check_secret(std::string_view secret) {
  auto units = secret_units(secret);
  if (!units) return std::unexpected(std::move(units.error()));
  wipe_secret(*units);
  return {};
}

void wipe_secret(std::u16string& text) {
  // Overwriting comes before clear(): afterwards size() is 0 and the span would cover nothing.
  wipe_secret(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size() * sizeof(char16_t)));
  text.clear();
}

}  // namespace qm::platform
