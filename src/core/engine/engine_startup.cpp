// The engine's first steps: put back a system proxy that an earlier run left pointing at us,
// and mark the engine signed in when a token is stored.
#include "core/engine/engine.hpp"

#include "core/engine/recovery.hpp"
#include "core/engine/texts.hpp"
#include "core/model/overloaded.hpp"

namespace qm {
namespace {

// A recovery step with nothing to do.
Task<void> nothing() { co_return; }

}  // namespace

Task<void> Engine::recover() {
  std::optional<Journal> journal;
  auto loaded = co_await services_.journal->load();
  if (loaded) {
    journal = std::move(*loaded);
  } else if (loaded.error().kind == JournalError::Kind::Io) {
    // Held open by another program, perhaps: it may be the only record of the user's own
    // setting, so nothing is decided without it. A later start can read it again.
    notice(texts::kJournalUnreadable.format());
    co_return;
  } else {
    // The file stays where it is: the next connect overwrites it, the next disconnect removes it.
    notice(texts::kJournalCorrupted.format());
  }
  std::optional<ProcessStatus> process;
  if (journal) process = co_await services_.owner->lookup(journal->pid);
  const auto read = co_await services_.system_proxy->get();
  const SysproxySnapshot current = read ? *read : SysproxySnapshot::disabled();

  const RecoveryPlan plan = plan_recovery(journal, process, current, local_port());
  co_await std::visit(
      Overloaded{
          [](const RecoveryPlan::Nothing&) { return nothing(); },
          [this, loaded = loaded.has_value()](const RecoveryPlan::RestoreProxy& p) {
            return restore_after_recovery(p.settings, texts::kStaleProxyRestored,
                                          texts::kStaleProxyRestoreFailed, loaded);
          },
          [this](const RecoveryPlan::CleanUpOrphan& p) { return clean_up_orphan(p.settings, p.pid); },
      },
      plan.value);
}

Task<void> Engine::clean_up_orphan(SysproxySnapshot settings, std::uint32_t pid) {
  // Its outcome is not examined: the proxy is restored whatever happened.
  co_await services_.owner->terminate(pid);
  co_await restore_after_recovery(std::move(settings), texts::kOrphanCleanedUp,
                                  texts::kOrphanRestoreFailed);
}

Task<void> Engine::restore_after_recovery(SysproxySnapshot settings, BiText done, BiText failed,
                                          bool loaded) {
  const auto restored = co_await services_.system_proxy->set(std::move(settings));
  if (restored) {
    if (loaded) co_await services_.journal->remove();
    notice(done.format());
  } else {
    // The journal stays, so the next start tries again.
    notice(failed.format());
  }
}

Task<void> Engine::load_stored_token() {
  // Any stored value, even an empty one, marks the engine signed in; the value is not used.
  const auto stored = co_await services_.credentials->get(CredentialKind::SubscriptionToken);
  if (stored && *stored) transition(StateTrigger::SignedIn);
}

// ---- The loop ----

}  // namespace qm
