#pragma once
// Who the running program is, for the state journal. Other processes are never inspected
// or stopped: a process id from a journal may by now belong to any program.

#include <filesystem>

#include "core/ports/ports.hpp"

namespace qm::platform {

class SystemProcessOwner final : public ProcessOwner {
 public:
  // Always none: no process is opened or queried.
  Task<std::optional<ProcessStatus>> lookup(std::uint32_t pid) override;
  // The process id, the executable's file name and start time 0 (not determined).
  Task<ProcessIdentity> current_identity() override;
  // Does nothing and completes at once.
  Task<void> terminate(std::uint32_t pid) override;
};

// The last component of an executable's path, with its extension, as text; characters
// that do not convert become U+FFFD. Empty when the path has no file name.
std::string executable_file_name(const std::filesystem::path& path);

}  // namespace qm::platform
