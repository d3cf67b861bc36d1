#include "platform/process.hpp"

#include <string>

#include <windows.h>

namespace qm::platform {

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

std::optional<std::filesystem::path> current_executable_path() {
  // Long paths (\\?\ prefixed) can exceed MAX_PATH; grow up to the 32767-unit limit.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(::GetCurrentProcess(), 0, buffer.data(), &size)) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qm::platform
