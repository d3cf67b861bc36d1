#include "platform/process.hpp"

#include <string>

#include <windows.h>

#include "platform/win/handle.hpp"

namespace qm::platform {

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_running(std::uint32_t pid) {
  if (pid == 0) return false;  // the idle process, which writes no files
  const win::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  // No such process; any other refusal (access denied) means one is there.
  if (!win::valid(process)) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  // An ended process whose handle someone still holds is signalled.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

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
