#include "platform/sysproxy.hpp"

#include "platform/blocking.hpp"
#include "platform/proxy_server.hpp"
#include "platform/text.hpp"

namespace qm::platform {

namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";
constexpr std::string_view kNotAnAddress = "failed to parse string";

SysproxyError backend(const OsError& error) { return SysproxyError::backend(error.describe()); }

bool is_string_type(RegType type) {
  return type == RegType::String || type == RegType::ExpandString || type == RegType::MultiString;
}

using Queried = std::expected<RegValue, OsError>;

// A string value's text with its trailing NULs dropped, or the query's or the type's error.
std::expected<std::string, OsError> string_of(const Queried& queried) {
  if (!queried) return std::unexpected(queried.error());
  const RegValue& value = *queried;
  if (!is_string_type(value.type)) return std::unexpected(windows_error(kErrorBadFileType));
  std::u16string units = utf16le_units(value.data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf16_to_utf8(units);
}

std::expected<std::uint32_t, OsError> dword_of(const Queried& queried) {
  if (!queried) return std::unexpected(queried.error());
  const RegValue& value = *queried;
  if (value.type != RegType::Dword) return std::unexpected(windows_error(kErrorBadFileType));
  if (value.data.size() < 4) return std::unexpected(windows_error(kErrorInvalidData));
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

std::expected<SysproxySnapshot, SysproxyError> read_system_proxy(InternetSettings& settings) {
  auto key = settings.open(KeyAccess::Read);
  if (!key) return std::unexpected(backend(key.error()));

  const auto enable = dword_of((*key)->query(kProxyEnable));
  if (!enable) return std::unexpected(backend(enable.error()));

  const auto server_text = string_of((*key)->query(kProxyServer));
  if (!server_text) return std::unexpected(backend(server_text.error()));
  auto server = parse_proxy_server(*server_text);
  if (!server) return std::unexpected(SysproxyError::backend(std::string(kNotAnAddress)));

  std::string bypass = string_of((*key)->query(kProxyOverride)).value_or(std::string());
  return SysproxySnapshot{*enable == 1, std::move(server->host), server->port, std::move(bypass)};
}

std::expected<void, SysproxyError> apply_system_proxy(InternetSettings& settings,
                                                      const SysproxySnapshot& snapshot) {
  auto key = settings.open(KeyAccess::SetValue);
  if (!key) return std::unexpected(backend(key.error()));
  const std::pair<std::string_view, RegValue> values[] = {
      {kProxyEnable, registry_dword(snapshot.enable ? 1 : 0)},
      {kProxyServer, registry_string(format_proxy_server(snapshot.server, snapshot.port))},
      {kProxyOverride, registry_string(snapshot.bypass)},
  };
  for (const auto& [name, value] : values) {
    if (auto written = (*key)->set(name, value); !written) return std::unexpected(backend(written.error()));
  }
  settings.notify_changed();
  return {};
}

Task<std::expected<SysproxySnapshot, SysproxyError>> RegistrySystemProxy::get() {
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
