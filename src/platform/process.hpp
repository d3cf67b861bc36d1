#pragma once
// Facts about the running process.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::platform {

std::uint32_t current_process_id();

// The full path of the running program's executable, when the system tells it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace qm::platform
