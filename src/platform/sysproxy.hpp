#pragma once
// The current user's system proxy, kept in the Internet Settings key: ProxyEnable
// (REG_DWORD), ProxyServer and ProxyOverride (REG_SZ, UTF-16LE with one NUL).

#include <memory>

#include "core/ports/ports.hpp"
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
// Reads ProxyEnable (REG_DWORD, on exactly when 1), ProxyServer (a string value; an address
// and port fills the snapshot's server and port) and ProxyOverride (not a string reads as
// empty). A value that does not exist is no error, a value of another type is. Whatever the
// fields cannot say is kept in `SysproxySnapshot::as_read`.
std::expected<SysproxySnapshot, SysproxyError> read_system_proxy(InternetSettings& settings);
// What a write of the snapshot leaves in the three values: its values as read when it has
// them, else "{server}:{port}" and the fields.
SysproxyValues values_to_write(const SysproxySnapshot& snapshot);
// Writes (or, for a value the snapshot read as missing, removes) ProxyEnable, ProxyServer
// and ProxyOverride in this order and stops at the first failure; running programs are told
// only after all three are done.
std::expected<void, SysproxyError> apply_system_proxy(InternetSettings& settings,
                                                      const SysproxySnapshot& snapshot);

// String values as the registry stores them: UTF-16LE with one terminating NUL.
RegValue registry_string(std::string_view text);
RegValue registry_dword(std::uint32_t value);

}  // namespace qm::platform
