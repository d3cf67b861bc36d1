/*
 * Looks up the next state by trigger first and current state second, and keeps nothing itself, so
 * the caller must store the result.
 */
#include "core/engine/state.hpp"

namespace qm {

std::optional<EngineState> next_state(EngineState from, StateTrigger trigger) noexcept {
  using S = EngineState;
  // For triggers with one legal source: ConnectRequested gives Connecting from Ready, but nullopt
  // from Connected.
  const auto only_from = [from](S required, S to) -> std::optional<S> {
    return from == required ? std::optional<S>(to) : std::nullopt;
  };
  switch (trigger) {
    case StateTrigger::SignedIn: return only_from(S::NotConfigured, S::SignedIn);
    case StateTrigger::SourceImported:
      if (from == S::NotConfigured || from == S::SignedIn) return S::Ready;
      return std::nullopt;
    case StateTrigger::SubscriptionLoaded: return only_from(S::SignedIn, S::Ready);
    case StateTrigger::ConnectRequested: return only_from(S::Ready, S::Connecting);
    case StateTrigger::Connected: return only_from(S::Connecting, S::Connected);
    case StateTrigger::ConnectFailed: return only_from(S::Connecting, S::Failed);
    case StateTrigger::RetryConnect: return only_from(S::Failed, S::Connecting);
    case StateTrigger::Disconnected: return only_from(S::Connected, S::Ready);
    case StateTrigger::ConnectionLost: return only_from(S::Connected, S::Ready);
    // Refused only while Connecting; from NotConfigured it returns NotConfigured, not nullopt.
    case StateTrigger::Reset:
      if (from == S::Connecting) return std::nullopt;
      return S::NotConfigured;
  }
  // Reached only by a trigger value outside the enumerators.
  return std::nullopt;
}

}  // namespace qm
