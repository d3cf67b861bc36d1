// Connect and disconnect: the node check, the journal, the system proxy and the local proxy,
// in the order that lets every failure be undone.
#include "core/engine/engine.hpp"

#include <chrono>

#include "core/engine/recovery.hpp"
#include "core/engine/texts.hpp"
#include "core/local_proxy/listener.hpp"
#include "core/run/timeout.hpp"

namespace qm {
namespace {

constexpr BiText kNoticeAndQuestion{"{}, {}", "{}، {}"};

// The probe as a task of its own whose failure is a value: nullopt when it ended abnormally.
Task<std::optional<std::expected<Duration, ConnectError>>> guarded_probe(
    std::shared_ptr<Connector> connector, Outbound outbound) {
  try {
    co_return co_await connector->probe(outbound);
  } catch (...) {
    co_return std::nullopt;
  }
}

ConnectFailure failure_of(ConnectError error) {
  switch (error) {
    case ConnectError::Handshake: return ConnectFailure::HandshakeFailed;
    case ConnectError::IncompleteConfig: return ConnectFailure::IncompleteConfiguration;
    case ConnectError::Unreachable:
    case ConnectError::UnsupportedTransport: break;
  }
  return ConnectFailure::NetworkUnreachable;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}
}  // namespace

Task<void> Engine::connect(std::optional<std::string> name) {
  StateTrigger trigger;
  switch (state_) {
    case EngineState::Ready: trigger = StateTrigger::ConnectRequested; break;
    case EngineState::Failed: trigger = StateTrigger::RetryConnect; break;
    case EngineState::Connecting: notice(texts::kConnectingWait.format()); co_return;
    case EngineState::Connected: notice(texts::kAlreadyConnected.format()); co_return;
    case EngineState::NotConfigured:
    case EngineState::SignedIn: notice(texts::kSignInFirst.format()); co_return;
  }

  if (!name) {
    auto usable = usable_nodes(all_nodes());
    if (usable.empty()) {
      notice(texts::kNoUsableNodes.format());
      co_return;
    }
    transition(trigger);
    start_speed_test(std::move(usable), false);
    co_return;  // the connect goes on when the test's outcome arrives
  }

  if (auto outbound = find_node(*name)) {
    transition(trigger);
    switch_test_id_.reset();  // a pending auto-switch must not override this choice
    co_await connect_to(std::move(*name), std::move(*outbound), true);
    co_return;
  }
  std::string reason = texts::kDoesNotExist.format();
  for (const Node& node : all_nodes()) {
    if (node.name == *name) {
      reason = status_text(node.status).format();
      break;
    }
  }
  notice(texts::kNodeUnavailable.format(*name, reason));
}

Task<void> Engine::connect_to(std::string name, Outbound outbound, bool manual) {
  // 1-2: the port, and a listener on it.
  const std::uint16_t port = local_port();
  auto listener = bind_listener(io_, port);
  if (!listener) {
    abort_connect();
    notice(texts::kPortInUse.format(port));
    co_return;
  }
  // 3-4: the local proxy, and the node it serves.
  inbound_.emplace(InboundProxy::start(std::move(*listener), outbound, services_.connector, place_));
  current_ = Node{name, outbound, manual, NodeStatus::Usable};

  // 5: the node check.
  const auto checked =
      co_await with_timeout(*services_.clock, kProbeLimit, guarded_probe(services_.connector, outbound));
  if (!checked || !*checked) {  // out of time, or the check itself failed
    fail_connect(ConnectFailure::NetworkUnreachable);
    co_return;
  }
  if (const auto& probed = **checked; !probed) {
    if (probed.error() == ConnectError::UnsupportedTransport) {
      abort_connect();
      notice(texts::kTransportUnsupported.format());
    } else {
      fail_connect(failure_of(probed.error()));
    }
    co_return;
  }

  // 6-7: what to restore later, and who we are.
  const std::optional<SysproxySnapshot> known = co_await setting_to_restore(port);
  if (!known) {
    abort_connect();
    notice(texts::kJournalReadFailed.format());
    co_return;
  }
  const SysproxySnapshot& previous = *known;
  const ProcessIdentity identity = co_await services_.owner->current_identity();

  // 8: the journal, always before the system proxy changes.
  Journal journal{JournalState::Connected, port,          previous,          identity.pid,
                  identity.process_name,   identity.process_start_epoch_secs, unix_seconds_now()};
  const auto written = co_await services_.journal->write(std::move(journal));
  if (!written) {
    abort_connect();
    notice(texts::kJournalWriteFailed.format());
    co_return;
  }

  // 9: the system proxy.
  const SysproxySnapshot ours{true, std::string(kLoopback), port, std::string(kProxyBypass)};
  const auto pointed = co_await services_.system_proxy->set(ours);
  if (!pointed) {
    // A failed write may have changed part of the setting: put the previous one back once.
    // Only when that worked is the journal, the record of the user's own setting, removed.
    const auto put_back = co_await services_.system_proxy->set(previous);
    if (put_back) co_await services_.journal->remove();
    abort_connect();
    notice(texts::kSetProxyFailed.format());
    co_return;
  }

  // 10: connected.
  saved_proxy_ = previous;
  transition(StateTrigger::Connected);
  notice(texts::kConnected.format(name));
}

Task<std::optional<SysproxySnapshot>> Engine::setting_to_restore(std::uint16_t port) {
  const auto read = co_await services_.system_proxy->get();
  // A journal still here means an earlier restore failed (or the program ended without
  // one): it holds the user's own setting, and recording what the proxy says now in its
  // place would lose it for good. The port may have changed since it was written.
  const auto loaded = co_await services_.journal->load();
  const Journal* journal = loaded && *loaded ? &**loaded : nullptr;
  const auto ours = [&](const SysproxySnapshot& setting) {
    return points_at_local_proxy(setting, port) ||
           (journal && points_at_local_proxy(setting, journal->port));
  };
  if (journal && !ours(journal->prev_sysproxy)) co_return journal->prev_sysproxy;
  if (!read) co_return SysproxySnapshot::disabled();
  if (!ours(*read)) co_return *read;
  // Pointing at us with no journal to say what the user had: an unreadable one may still
  // hold it, and recording a setting we do not know over it would lose it.
  if (!loaded && loaded.error().kind == JournalError::Kind::Io) co_return std::nullopt;
  co_return SysproxySnapshot::disabled();
}

void Engine::abort_connect() {
  if (inbound_) {
    std::move(*inbound_).stop();
    inbound_.reset();
  }
  current_.reset();
  if (state_ == EngineState::Connecting) transition(StateTrigger::ConnectFailed);
}

void Engine::fail_connect(ConnectFailure failure) {
  abort_connect();
  emit(Event::ConnectFailed{failure});
  std::string text = texts::kConnectionFailed.format(text_of(failure).format());
  // The failed node itself counts as a candidate.
  if (settings_->get().auto_select && !usable_nodes(all_nodes()).empty()) {
    text = kNoticeAndQuestion.format(text, texts::kSwitchQuestion.format());
  }
  notice(std::move(text));
}

Task<void> Engine::disconnect() {
  if (state_ != EngineState::Connected && !inbound_) co_return;
  if (inbound_) {
    std::move(*inbound_).stop();
    inbound_.reset();
  }
  const auto loaded = co_await services_.journal->load();
  SysproxySnapshot restore = SysproxySnapshot::disabled();
  if (loaded && *loaded) {
    restore = (*loaded)->prev_sysproxy;
  } else if (saved_proxy_) {
    restore = *saved_proxy_;
  }
  const auto restored = co_await services_.system_proxy->set(restore);
  if (!restored) {
    // The journal is the only record of the user's own setting: keep it, so the next start
    // tries the restore again.
    notice(texts::kRestoreFailed.format(restored.error().display()));
  } else {
    co_await services_.journal->remove();
  }
  if (state_ == EngineState::Connected) transition(StateTrigger::Disconnected);
  current_.reset();
  saved_proxy_.reset();
}

}  // namespace qm
