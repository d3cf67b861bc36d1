#pragma once
// Sets an environment variable (or removes it) for a scope, restoring what was there.
//
// On Windows both copies of the environment change: the C library's (std::getenv) and the
// process's own block (GetEnvironmentVariableW), where an empty value can exist; values are
// given in UTF-8 or as a path, so that a test can use letters outside the ANSI code page.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qm::test {

class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value ? std::optional<std::string>(value) : std::nullopt);
  }
  EnvOverride(const char* name, const std::filesystem::path& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    const std::u8string text = value.u8string();
    set(std::string(text.begin(), text.end()));
  }
  ~EnvOverride() { set(old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
#ifdef _WIN32
  static std::wstring wide(const std::string& utf8) {
    std::u8string text(utf8.begin(), utf8.end());
    return std::filesystem::path(text).wstring();
  }
  void set(const std::optional<std::string>& value) {
    const std::wstring name = wide(name_);
    // _wputenv_s with an empty value removes the variable from both copies; the block then
    // gets the empty value back, the C library's copy has no way to hold one.
    ::_wputenv_s(name.c_str(), value ? wide(*value).c_str() : L"");
    ::SetEnvironmentVariableW(name.c_str(), value ? wide(*value).c_str() : nullptr);
  }
#else
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
#endif

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qm::test
