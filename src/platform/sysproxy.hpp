#pragma once
// The current user's system proxy, kept in the Internet Settings key: ProxyEnable
// (REG_DWORD), ProxyServer and ProxyOverride (REG_SZ, UTF-16LE with one NUL).

#include <memory>

#include "core/ports.hpp"
#include "platform/registry.hpp"

namespace qm::platform {

class RegistrySystemProxy final : public SystemProxy {
 public:
  explicit RegistrySystemProxy(std::shared_ptr<InternetSettings> settings)
      : settings_(std::move(settings)) {}

  Task<std::expected<SysproxySnapshot, SysproxyError>> get() override;
  Task<std::expected<void, SysproxyError>> set(SysproxySnapshot snapshot) override;

 private:
  std::shared_ptr<InternetSettings> settings_;
};

// The blocking halves, on the caller's thread.
//
// Reads ProxyEnable (required, REG_DWORD, on exactly when 1), ProxyServer (required, a
// string value holding an address and port) and ProxyOverride (optional; missing or not a
// string reads as empty).
std::expected<SysproxySnapshot, SysproxyError> read_system_proxy(InternetSettings& settings);
// Writes ProxyEnable, ProxyServer and ProxyOverride in this order and stops at the first
// failure; running programs are told only after all three are written.
std::expected<void, SysproxyError> apply_system_proxy(InternetSettings& settings,
                                                      const SysproxySnapshot& snapshot);

// String values as the registry stores them: UTF-16LE with one terminating NUL.
RegValue registry_string(std::string_view text);
RegValue registry_dword(std::uint32_t value);

}  // namespace qm::platform
