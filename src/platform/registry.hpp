#pragma once
// The slice of the Windows registry the system proxy needs: the current user's Internet
// Settings key and its values. On Windows it is the real registry; on this desktop a
// stand-in keeps the same values, with the same types and error codes, in a small file in
// the data folder. All calls block: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

namespace qm::platform {

// HKEY_CURRENT_USER\<this>.
inline constexpr std::string_view kInternetSettingsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Value types, numbered as the registry numbers them.
enum class RegType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD, little-endian
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

struct RegValue {
  RegType type = RegType::None;
  std::vector<std::uint8_t> data;  // the raw bytes as stored
  bool operator==(const RegValue&) const = default;
};

// Windows error codes the registry contract speaks of.
inline constexpr std::uint32_t kErrorFileNotFound = 2;   // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorAccessDenied = 5;   // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorInvalidData = 13;   // ERROR_INVALID_DATA
inline constexpr std::uint32_t kErrorBadFileType = 222;  // ERROR_BAD_FILE_TYPE
inline constexpr std::uint32_t kErrorBadDatabase = 1009; // ERROR_BADDB

// A Windows error code with its message: the system's own on Windows, the same wording
// from a small table of our own here.
OsError windows_error(std::uint32_t code);

// One open key; closed when destroyed. Value names compare ignoring ASCII case.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value's type and bytes; a value that does not exist is kErrorFileNotFound.
  virtual std::expected<RegValue, OsError> query(std::string_view name) = 0;
  // Creates or replaces the value; needs a key opened for setting values.
  virtual std::expected<void, OsError> set(std::string_view name, const RegValue& value) = 0;
  // Deletes the value; one that does not exist is kErrorFileNotFound.
  virtual std::expected<void, OsError> remove(std::string_view name) = 0;
};

enum class KeyAccess : std::uint8_t { Read, SetValue };

// The current user's Internet Settings key. The key is opened, never created.
class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  virtual std::expected<std::unique_ptr<RegistryKey>, OsError> open(KeyAccess access) = 0;
  // Tells running programs that the proxy settings changed. Nothing to report: whether
  // they listen is theirs to decide.
  virtual void notify_changed() = 0;
};

// The real key on Windows (the folder is not used); the stand-in file in `data_folder`
// on this desktop.
std::shared_ptr<InternetSettings> current_user_internet_settings(
    const std::filesystem::path& data_folder);

}  // namespace qm::platform
