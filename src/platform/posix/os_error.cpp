/*
 * Turns errno or a given code into an OsError, with the text taken from std::system_category.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <system_error>

namespace qm::platform {

OsError last_os_error() { return os_error(static_cast<std::uint32_t>(errno)); }

OsError os_error(std::uint32_t code) {
  return {code, std::system_category().message(static_cast<int>(code))};
}

}  // namespace qm::platform
