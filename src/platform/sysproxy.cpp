#include "platform/sysproxy.hpp"

#include "platform/blocking.hpp"
#include "platform/proxy_server_value.hpp"
#include "platform/text.hpp"

namespace qm::platform {

namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";

SysproxyError backend(const OsError& error) { return SysproxyError::backend(error.describe()); }

// Separates an absent value from a real failure; the read and the removal below both accept
// absence.
bool is_missing(const OsError& error) { return error.code == kErrorFileNotFound; }

bool is_string_type(RegType type) {
  return type == RegType::String || type == RegType::ExpandString || type == RegType::MultiString;
}

using Queried = std::expected<RegValue, OsError>;

// A string value's text with its trailing NULs dropped, or the query's or the type's error.
std::expected<std::string, OsError> string_of(const Queried& queried) {
  if (!queried) return std::unexpected(queried.error());
  const RegValue& value = *queried;
  if (!is_string_type(value.type)) return std::unexpected(windows_error(kErrorBadFileType));
  // Only NULs at the end go: a multi-string of a, NUL, b, NUL, NUL becomes a, NUL, b. Empty data
  // gives an empty text.
  std::u16string units = utf16le_units(value.data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf16_to_utf8(units);
}

std::expected<std::uint32_t, OsError> dword_of(const Queried& queried) {
  if (!queried) return std::unexpected(queried.error());
  const RegValue& value = *queried;
  if (value.type != RegType::Dword) return std::unexpected(windows_error(kErrorBadFileType));
  // Fewer than four bytes would put the indexes below out of bounds; bytes past the fourth are
  // ignored.
  if (value.data.size() < 4) return std::unexpected(windows_error(kErrorInvalidData));
  // Little-endian, so 01 00 00 00 gives 1. The top byte is widened to unsigned before its shift,
  // because as an int it could reach the sign bit.
  return static_cast<std::uint32_t>(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                    static_cast<std::uint32_t>(value.data[3]) << 24);
}


}  // namespace

RegValue registry_string(std::string_view text) {
  return {RegType::String, utf16le_bytes(utf8_to_utf16(text), /*with_terminator=*/true)};
}

RegValue registry_dword(std::uint32_t value) {
  return {RegType::Dword,
          {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

SysproxyValues values_to_write(const SysproxySnapshot& snapshot) {
  // The originals win over the fields, so a caller that edits the fields of a snapshot must also
  // clear as_read for the edit to be written.
  if (snapshot.as_read) return *snapshot.as_read;
  return {snapshot.enable ? 1u : 0u, format_proxy_server(snapshot.server, snapshot.port), snapshot.bypass};
}

std::expected<SysproxySnapshot, SysproxyError> read_system_proxy(InternetSettings& settings) {
  auto key = settings.open(KeyAccess::Read);
  // A key that cannot be opened is an error even if the reason is that it does not exist; only the
  // values inside it may be missing.
  if (!key) return std::unexpected(backend(key.error()));

  // A value that does not exist is remembered as missing, so that a restore removes it again
  // instead of leaving values the user never had.
  SysproxyValues read;
  if (auto enable = dword_of((*key)->query(kProxyEnable)); enable) {
    read.enable = *enable;
  } else if (!is_missing(enable.error())) {
    return std::unexpected(backend(enable.error()));
  }
  if (auto server = string_of((*key)->query(kProxyServer)); server) {
    read.server = std::move(*server);
  } else if (!is_missing(server.error())) {
    return std::unexpected(backend(server.error()));
  }
  if (auto bypass = string_of((*key)->query(kProxyOverride)); bypass) {
    read.bypass = std::move(*bypass);
  } else if (!is_missing(bypass.error())) {
    read.bypass = std::string();  // not readable as a string: the empty text
  }

  // The fields say only an address with a port; any other server text (a per-protocol list,
  // a scheme prefix) leaves them empty and lives on in the values as read.
  SysproxySnapshot snapshot{read.enable == 1u, {}, 0, read.bypass.value_or(std::string())};
  if (read.server) {
    if (auto parsed = parse_proxy_server(*read.server)) {
      snapshot.server = std::move(parsed->host);
      snapshot.port = parsed->port;
    }
  }
  // as_read is still unset here, so values_to_write builds its answer from the fields alone and
  // the comparison shows what they lose. ProxyEnable 2 gives enable false, which would be written
  // as 0, and a missing ProxyOverride would come back as an empty text; in both cases the
  // originals are kept.
  if (values_to_write(snapshot) != read) snapshot.as_read = std::move(read);
  return snapshot;
}

std::expected<void, SysproxyError> apply_system_proxy(InternetSettings& settings,
                                                      const SysproxySnapshot& snapshot) {
  auto key = settings.open(KeyAccess::SetValue);
  if (!key) return std::unexpected(backend(key.error()));
  const SysproxyValues values = values_to_write(snapshot);
  // transform leaves an empty optional empty, so a missing value reaches the loop as a request to
  // remove it.
  const std::pair<std::string_view, std::optional<RegValue>> writes[] = {
      {kProxyEnable, values.enable.transform(registry_dword)},
      {kProxyServer, values.server.transform(registry_string)},
      {kProxyOverride, values.bypass.transform(registry_string)},
  };
  for (const auto& [name, value] : writes) {
    if (value) {
      if (auto written = (*key)->set(name, *value); !written) return std::unexpected(backend(written.error()));
    } else if (auto removed = (*key)->remove(name); !removed && !is_missing(removed.error())) {
      return std::unexpected(backend(removed.error()));
    }
  }
  settings.notify_changed();
  return {};
}

Task<std::expected<SysproxySnapshot, SysproxyError>> RegistrySystemProxy::get() {
  // The copied shared_ptr keeps the settings alive for the blocking work, even if this object is
  // destroyed while it runs.
  auto work = [settings = settings_] { return read_system_proxy(*settings); };
  auto outcome = co_await run_blocking(std::move(work));
  co_return settle_blocking(std::move(outcome), SysproxyError::backend);
}

Task<std::expected<void, SysproxyError>> RegistrySystemProxy::set(SysproxySnapshot snapshot) {
  auto work = [settings = settings_, snapshot = std::move(snapshot)] {
    return apply_system_proxy(*settings, snapshot);
  };
  auto outcome = co_await run_blocking(std::move(work));
  co_return settle_blocking(std::move(outcome), SysproxyError::backend);
}

}  // namespace qm::platform
