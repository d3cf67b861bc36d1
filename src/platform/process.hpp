#pragma once
// Facts about the running process.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::platform {

std::uint32_t current_process_id();

// The full path of the running program's executable, when the system tells it.
std::optional<std::filesystem::path> current_executable_path();

// Whether a process with this id exists now; only its existence is asked. An id the system
// cannot tell about (a process of another user) counts as running.
bool process_running(std::uint32_t pid);

}  // namespace qm::platform
