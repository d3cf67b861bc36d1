#include "core/engine/recovery.hpp"

namespace qm {

bool points_at_local_proxy(const SysproxySnapshot& setting, std::uint16_t local_port) {
  return setting.enable && setting.server == "127.0.0.1" && setting.port == local_port;
}

RecoveryPlan plan_recovery(const std::optional<Journal>& journal,
                           const std::optional<ProcessStatus>& process,
                           const SysproxySnapshot& current, std::uint16_t local_port) {
  if (!journal) {
    // Pointing at where this program listens, the proxy is a leftover even without a journal.
    if (points_at_local_proxy(current, local_port)) {
      return RecoveryPlan::RestoreProxy{SysproxySnapshot::disabled()};
    }
    return RecoveryPlan::Nothing{};
  }
  if (journal->state == JournalState::Disconnected) return RecoveryPlan::Nothing{};

  const SysproxySnapshot& saved = journal->prev_sysproxy;
  // Only this program's own process from the run that wrote the journal is ever ended: a
  // reused process id belongs to a process started after the journal was written.
  const bool our_orphan = process && process->alive &&
                          process->process_name == journal->process_name &&
                          process->process_start_epoch_secs <= journal->updated_at;
  if (our_orphan) return RecoveryPlan::CleanUpOrphan{saved, journal->pid};
  return RecoveryPlan::RestoreProxy{saved};
}

}  // namespace qm
