/*
 * Turns Windows error codes into a code with the system's own message as UTF-8, or a numbered
 * fallback when the system has no text for it.
 */
#include "platform/os_error.hpp"

#include <memory>

#include <fmt/format.h>
#include <windows.h>

#include "platform/win/wide.hpp"

namespace qm::platform {

namespace {
struct LocalFreer {
  void operator()(wchar_t* p) const { ::LocalFree(p); }
};
}  // namespace

OsError last_os_error() { return os_error(::GetLastError()); }

OsError os_error(std::uint32_t code) {
  wchar_t* raw = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // FormatMessageW allocated this buffer and expects LocalFree. The owner must outlive text, which
  // only views it.
  const std::unique_ptr<wchar_t, LocalFreer> owned(raw);
  if (length == 0 || raw == nullptr) return {code, fmt::format("Unknown error {}", code)};
  std::wstring_view text(raw, length);
  // The system's messages end with a line break.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return {code, win::from_wide(text)};
}

}  // namespace qm::platform
