/*
 * Joins message and code into one text, such as "Access is denied. (os error 5)".
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

namespace qm::platform {

std::string OsError::describe() const { return fmt::format("{} (os error {})", message, code); }

}  // namespace qm::platform
