#include "platform/process.hpp"

#include <cerrno>
#include <limits>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace qm::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_running(std::uint32_t pid) {
  // 0 and ids past pid_t's range would name process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing: it only asks whether the process is there.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path without an error, so only a result shorter than the buffer is
    // known to be whole; 256 bytes in a 256-byte buffer means another try with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);  // the link may have been cut short
  }
}

}  // namespace qm::platform
