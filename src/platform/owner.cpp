#include "platform/owner.hpp"

#include "core/model/utf8.hpp"
#include "platform/blocking.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace qm::platform {

std::string executable_file_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // The native form, so that the one conversion below is the only place text changes.
  const auto& native = name.native();
#ifdef _WIN32
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  return utf8_lossy(native);
#endif
}

Task<std::optional<ProcessStatus>> SystemProcessOwner::lookup(std::uint32_t) {
  co_return std::nullopt;
}

Task<ProcessIdentity> SystemProcessOwner::current_identity() {
  auto work = [] {
    const auto path = current_executable_path();
    return ProcessIdentity{current_process_id(), path ? executable_file_name(*path) : std::string(), 0};
  };
  auto identity = co_await run_blocking(std::move(work));
  // A task that did not complete still names the process, without a name.
  co_return identity.value_or(ProcessIdentity{current_process_id(), std::string(), 0});
}

Task<void> SystemProcessOwner::terminate(std::uint32_t) { co_return; }

}  // namespace qm::platform
