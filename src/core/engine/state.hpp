#pragma once
// The engine's one transition table: every change of EngineState goes through it.

#include <cstdint>
#include <optional>

#include "core/model/engine_records.hpp"

namespace qm {

enum class StateTrigger : std::uint8_t {
  SignedIn = 0,
  SourceImported = 1,
  SubscriptionLoaded = 2,
  ConnectRequested = 3,
  Connected = 4,
  ConnectFailed = 5,
  RetryConnect = 6,
  Disconnected = 7,
  ConnectionLost = 8,  // nothing raises it yet
  Reset = 9,           // nothing raises it yet
};

// The state the trigger leads to from `from`, or nullopt when the table refuses the pair.
std::optional<EngineState> next_state(EngineState from, StateTrigger trigger) noexcept;

}  // namespace qm
