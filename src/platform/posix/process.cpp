/*
 * Asks the kernel for the process id and, through the /proc/self/exe link, for the executable's
 * path.
 */
#include "platform/process.hpp"

#include <string>

#include <unistd.h>

namespace qm::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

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
