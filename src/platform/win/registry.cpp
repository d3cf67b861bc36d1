// The current user's Internet Settings key in the real registry, and WinINet's
// notifications to running programs.

#include "platform/registry.hpp"

#include <windows.h>
#include <wininet.h>

#include "platform/win/wide.hpp"

namespace qm::platform {

namespace {

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The registry functions return their error code instead of setting the last error.
OsError failure(LSTATUS status) { return windows_error(static_cast<std::uint32_t>(status)); }

class WindowsRegistryKey final : public RegistryKey {
 public:
  explicit WindowsRegistryKey(UniqueKey key) : key_(std::move(key)) {}

  std::expected<RegValue, OsError> query(std::string_view name) override {
    const std::wstring wide = win::to_wide(name);
    DWORD type = 0, size = 0;
    LSTATUS status = ::RegQueryValueExW(key_.get(), wide.c_str(), nullptr, &type, nullptr, &size);
    std::vector<std::uint8_t> data;
    // The value may grow between the two calls; ask again until it fits.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
      data.resize(size);
      status = ::RegQueryValueExW(key_.get(), wide.c_str(), nullptr, &type, data.data(), &size);
      if (status == ERROR_SUCCESS) {
        data.resize(size);
        return RegValue{static_cast<RegType>(type), std::move(data)};
      }
    }
    return std::unexpected(failure(status));
  }

  std::expected<void, OsError> set(std::string_view name, const RegValue& value) override {
    const std::wstring wide = win::to_wide(name);
    const LSTATUS status = ::RegSetValueExW(key_.get(), wide.c_str(), 0, static_cast<DWORD>(value.type),
                                            value.data.data(), static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
    return {};
  }

  std::expected<void, OsError> remove(std::string_view name) override {
    const std::wstring wide = win::to_wide(name);
    const LSTATUS status = ::RegDeleteValueW(key_.get(), wide.c_str());
    if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
    return {};
  }

 private:
  UniqueKey key_;
};

class WindowsInternetSettings final : public InternetSettings {
 public:
  std::expected<std::unique_ptr<RegistryKey>, OsError> open(KeyAccess access) override {
    const std::wstring path = win::to_wide(kInternetSettingsKey);
    HKEY key = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0,
                                           access == KeyAccess::Read ? KEY_READ : KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
    return std::make_unique<WindowsRegistryKey>(UniqueKey(key));
  }

  void notify_changed() override {
    // Both results are ignored: without an InternetOpen handle the refresh can fail
    // (wine does), and programs that do not listen are not ours to fix.
    ::InternetSetOptionA(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    ::InternetSetOptionA(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }
};

}  // namespace

OsError windows_error(std::uint32_t code) { return os_error(code); }

std::shared_ptr<InternetSettings> current_user_internet_settings(const std::filesystem::path&) {
  return std::make_shared<WindowsInternetSettings>();
}

}  // namespace qm::platform
