#pragma once
// An operating-system error code with the system's own message for it.

#include <cstdint>
#include <string>

namespace qm::platform {

struct OsError {
  std::uint32_t code = 0;
  std::string message;  // the system's text for the code, without a trailing line break

  // "{message} (os error {code})", the form every adapter reports.
  std::string describe() const;
  bool operator==(const OsError&) const = default;
};

// The calling thread's last error: errno here, GetLastError() on Windows.
OsError last_os_error();
// The system's message for one of its error codes.
OsError os_error(std::uint32_t code);

}  // namespace qm::platform
