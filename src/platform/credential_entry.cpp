#include "platform/credential_entry.hpp"

#include <optional>

#include <fmt/format.h>

namespace qm::platform {

namespace {

// Strict conversions: ill-formed input (overlong forms, surrogates in UTF-8, lone
// surrogates in UTF-16) gives nullopt, never a replacement character.
std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1Fu;
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0Fu;
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07u;
      len = 4;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8 (RFC 3629, 3).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 == text.size()) return std::nullopt;
      const std::uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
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
  const auto target = utf8_to_utf16(entry.target);
  if (!target) return std::unexpected(std::string("the credential service name is not valid UTF-8"));
  if (target->size() > kMaxTargetNameUnits) {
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
  auto units = utf8_to_utf16(secret);
  if (!units) return std::unexpected(std::string("the secret is not valid UTF-8 text"));
  if (units->size() > kMaxSecretUnits) {
    const auto length = units->size();
    wipe_secret(*units);
    return std::unexpected(fmt::format(
        "the secret is too long for the credential store: {} UTF-16 code units, at most {}",
        length, kMaxSecretUnits));
  }
  return std::move(*units);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_credential_blob(std::string_view secret) {
  auto units = secret_units(secret);
  if (!units) return std::unexpected(std::move(units.error()));
  std::vector<std::uint8_t> blob;
  blob.reserve(units->size() * 2);
  for (const char16_t unit : *units) {
    blob.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  wipe_secret(*units);
  return blob;
}

std::expected<std::string, std::string> decode_credential_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() % 2 != 0) {
    return std::unexpected(fmt::format("the stored credential has an odd length of {} bytes", blob.size()));
  }
  std::u16string units;
  units.reserve(blob.size() / 2);
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    units.push_back(static_cast<char16_t>(blob[i] | (blob[i + 1] << 8)));
  }
  auto text = utf16_to_utf8(units);
  wipe_secret(units);
  if (!text) return std::unexpected(std::string("the stored credential is not valid UTF-16 text"));
  return std::move(*text);
}

std::expected<void, std::string> check_secret(std::string_view secret) {
  auto units = secret_units(secret);
  if (!units) return std::unexpected(std::move(units.error()));
  wipe_secret(*units);
  return {};
}

void wipe_secret(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void wipe_secret(std::string& text) {
  wipe_secret(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

void wipe_secret(std::u16string& text) {
  wipe_secret(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size() * sizeof(char16_t)));
  text.clear();
}

}  // namespace qm::platform
