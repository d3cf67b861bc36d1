#pragma once
// What to clean up at start-up after a run that ended without a disconnect. The decision is
// a pure function of what the ports report; the engine carries it out.

#include <cstdint>
#include <optional>
#include <variant>

#include "core/ports/ports.hpp"

namespace qm {

struct RecoveryPlan {
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  // The system proxy is stale: put these settings back.
  struct RestoreProxy {
    SysproxySnapshot settings;
    bool operator==(const RestoreProxy&) const = default;
  };
  // This program's process from the previous run still lives: end it, then restore.
  struct CleanUpOrphan {
    SysproxySnapshot settings;
    std::uint32_t pid = 0;
    bool operator==(const CleanUpOrphan&) const = default;
  };

  using Variant = std::variant<Nothing, RestoreProxy, CleanUpOrphan>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  RecoveryPlan(T alternative) : value(std::move(alternative)) {}
  bool operator==(const RecoveryPlan&) const = default;
};

// Whether the setting points at where this program's local proxy listens: a leftover of this
// program, not a setting of the user's own.
bool points_at_local_proxy(const SysproxySnapshot& setting, std::uint16_t local_port);

RecoveryPlan plan_recovery(const std::optional<Journal>& journal,
                           const std::optional<ProcessStatus>& process,
                           const SysproxySnapshot& current, std::uint16_t local_port);

}  // namespace qm
