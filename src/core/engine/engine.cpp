#include "core/engine/engine.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "core/engine/account.hpp"
#include "core/engine/auto_update.hpp"
#include "core/engine/node_choice.hpp"
#include "core/engine/recovery.hpp"
#include "core/engine/texts.hpp"
#include "core/model/overloaded.hpp"
#include "core/model/share_link.hpp"
#include "core/speed_test/speed_test.hpp"

namespace qm {
namespace {

constexpr Duration kShortestPeriod = std::chrono::hours(1);
constexpr Duration kLongestPeriod = std::chrono::hours(24);

// The awaitables of branches that have nothing (more) to wait for.
Task<void> nothing() { co_return; }
Task<bool> carry_on() { co_return true; }
Task<bool> carry_on(Task<void> work) {
  co_await std::move(work);
  co_return true;
}

}  // namespace

Task<void> run_engine(asio::any_io_executor executor, Placement place, Services services,
                      EngineSettings settings, MpscReceiver<Command> command_rx,
                      BroadcastSender<Event> event_tx, SpeedTestServer speed_server) {
  // Nothing may end the process from a worker thread: whatever escapes ends the engine task
  // alone, which the app then sees as a closed command channel.
  try {
    Engine engine(std::move(executor), std::move(place), std::move(services), std::move(settings),
                  std::move(command_rx), std::move(event_tx), std::move(speed_server));
    co_await engine.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarten: engine stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quillmarten: engine stopped: unknown failure\n");
  }
}

Engine::Engine(asio::any_io_executor io, Placement place, Services services, EngineSettings settings,
               MpscReceiver<Command> command_rx, BroadcastSender<Event> event_tx,
               SpeedTestServer speed_server)
    : Engine(io, std::move(place), std::move(services), std::move(settings), std::move(command_rx),
             std::move(event_tx), std::move(speed_server), make_mpsc<TaskResult>(io, kUnbounded)) {}

Engine::Engine(asio::any_io_executor io, Placement place, Services services, EngineSettings settings,
               MpscReceiver<Command> command_rx, BroadcastSender<Event> event_tx,
               SpeedTestServer speed_server,
               std::pair<MpscSender<TaskResult>, MpscReceiver<TaskResult>> tasks)
    : io_(io),
      place_(place ? std::move(place) : strands_of(io)),
      services_(std::move(services)),
      settings_(std::make_shared<Guarded<EngineSettings>>(std::move(settings))),
      subscription_url_(std::make_shared<Guarded<std::optional<std::string>>>(std::nullopt)),
      refresh_notify_(std::make_shared<Notification>(io)),
      shutdown_notify_(std::make_shared<Notification>(io)),
      refresh_requested_(std::make_shared<std::atomic<bool>>(false)),
      command_rx_(std::move(command_rx)),
      event_tx_(std::move(event_tx)),
      task_tx_(std::move(tasks.first)),
      task_rx_(std::move(tasks.second)),
      coin_(std::random_device{}()),
      speed_server_(std::move(speed_server)) {}

Engine::~Engine() {
  // Only an engine that ended abnormally still has a proxy running here.
  if (inbound_) std::move(*inbound_).stop();
}

// ---- Events and state ----

void Engine::emit(Event event) { event_tx_.send(std::move(event)); }

void Engine::notice(std::string text) { emit(Event::Notice{std::move(text)}); }

std::vector<Node> Engine::all_nodes() const {
  return collect_all_nodes(manual_nodes_, subscription_nodes_);
}

std::optional<Outbound> Engine::find_node(std::string_view name) const {
  for (const Node& node : all_nodes()) {
    if (node.name != name || node.status != NodeStatus::Usable) continue;
    return node.outbound;
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, bool> Engine::status_node() const {
  if (state_ == EngineState::Connected && current_) return {current_->name, current_->manual};
  return {std::nullopt, false};
}

EngineStatus Engine::status() const {
  auto [node, manual] = status_node();
  return EngineStatus{std::move(node), manual, state_};
}

bool Engine::transition(StateTrigger trigger) {
  const auto next = next_state(state_, trigger);
  if (!next) return false;
  state_ = *next;
  emit(Event::Status{status()});
  return true;
}

std::uint16_t Engine::local_port() const { return settings_->get().local_port; }

void Engine::apply_settings(const SettingsPatch& patch) {
  enum class Outcome { Applied, PeriodOutOfRange, PortRefused };
  bool period_changed = false;
  const bool proxy_running = inbound_.has_value();
  const Outcome outcome = settings_->with([&](EngineSettings& s) {
    if (patch.update_period) {
      const Duration period = *patch.update_period;
      if (period < kShortestPeriod || period > kLongestPeriod) return Outcome::PeriodOutOfRange;
      if (period != s.update_period) {
        s.update_period = period;
        period_changed = true;
      }
    }
    if (patch.auto_select) s.auto_select = *patch.auto_select;
    if (patch.auto_reconnect) s.auto_reconnect = *patch.auto_reconnect;
    if (patch.local_port) {
      // The running proxy keeps the port it was bound with, whatever the new value.
      if (proxy_running) return Outcome::PortRefused;
      s.local_port = *patch.local_port;
    }
    return Outcome::Applied;
  });
  switch (outcome) {
    case Outcome::PeriodOutOfRange: notice(texts::kPeriodOutOfRange.format()); return;
    case Outcome::PortRefused: notice(texts::kPortLockedWhileConnected.format()); return;
    case Outcome::Applied:
      // A new schedule, not a manual refresh: the flag stays down.
      if (period_changed) refresh_notify_->notify_one();
      notice(texts::kSettingsUpdated.format());
      return;
  }
}

void Engine::import_share_link(std::string_view link) {
  auto node = parse_share_link(link, kAllXhttpModes);
  if (!node) {
    notice(node.error().display());
    return;
  }
  const std::string name = node->name;
  remove_nodes_named(manual_nodes_, name);
  manual_nodes_.push_back(std::move(*node));
  if (state_ == EngineState::NotConfigured || state_ == EngineState::SignedIn) {
    transition(StateTrigger::SourceImported);
  }
  emit(Event::NodeList{all_nodes()});
  notice(texts::kImportedNode.format(name));
}

// ---- Start-up ----

Task<void> Engine::run() {
  emit(Event::Status{status()});
  co_await recover();
  co_await load_stored_token();
  spawn_auto_update();
  for (;;) {
    Message message = co_await next_message();
    const bool keep_going = co_await std::visit(
        Overloaded{
            [this](Command& command) {
              if (std::holds_alternative<Command::Shutdown>(command.value)) return shutdown();
              return unless_shutdown(handle(std::move(command)));
            },
            [this](TaskResult& result) { return unless_shutdown(carry_on(handle(std::move(result)))); },
            [this](Closed) { return shutdown(); },
        },
        message);
    if (!keep_going) co_return;
  }
}

Task<bool> Engine::unless_shutdown(Task<bool> work) {
  // A shutdown comes ahead of every command waiting (see CommandSender); here it also stops
  // the one being handled, at its next wait: a sign-in's request to a panel that does not
  // answer, a node check, a connect chosen by speed test. What such a cut leaves behind is
  // what the shutdown cleans up anyway: it disconnects when connected, a journal written
  // before the system proxy changed is found at the next start, and the proxy a connect
  // had not finished is stopped with the engine.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, work_error, keep_going, wait_error, shutdown_waiting] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
          asio::co_spawn(executor, command_rx_.wait_first(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return keep_going;
  }
  if (wait_error) std::rethrow_exception(wait_error);
  // The work gave way (its own ending, an aborted wait, is of no interest); the loop takes
  // the shutdown next.
  co_return true;
}

Task<Engine::Message> Engine::next_message() {
  // A shutdown goes before everything, a message kept from an earlier race included.
  if (command_rx_.first_waiting()) {
    if (auto command = command_rx_.try_recv()) co_return Message{std::move(*command)};
  }
  if (stashed_) {
    Message message = std::move(*stashed_);
    stashed_.reset();
    co_return message;
  }
  // No channel goes first: with both holding a message, a coin decides.
  const bool commands_first = (coin_() & 1u) != 0;
  for (int pass = 0; pass < 2; ++pass) {
    if ((pass == 0) == commands_first) {
      if (auto command = command_rx_.try_recv()) co_return Message{std::move(*command)};
    } else {
      if (auto result = task_rx_.try_recv()) co_return Message{std::move(*result)};
    }
  }
  // Wait for either. Both waits may take a value in the same turn; the one that did not
  // win is kept for the next pass rather than lost.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, command_error, command, task_error, result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, command_rx_.recv(), asio::experimental::deferred),
          asio::co_spawn(executor, task_rx_.recv(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Only the wait that lost can end in an exception: cancelled before it reached its first
  // wait, it throws there, having taken nothing. What the winner brought is all there is then.
  if (order[0] == 0 && command_error) std::rethrow_exception(command_error);
  if (order[0] == 1 && task_error) std::rethrow_exception(task_error);
  if (order[0] == 0) {
    if (result) stashed_.emplace(std::move(*result));
    if (command) co_return Message{std::move(*command)};
    co_return Message{Closed{}};
  }
  if (command) stashed_.emplace(std::move(*command));
  if (result) co_return Message{std::move(*result)};
  // The internal channel cannot close while the engine holds a sender; treat it as closed
  // commands all the same.
  co_return Message{Closed{}};
}

Task<bool> Engine::handle(Command command) {
  // Each branch does its synchronous work at once and hands back what is left to await.
  return std::visit(
      Overloaded{
          [this](Command::SignIn& c) { return carry_on(sign_in(std::move(c))); },
          [this](Command::ImportSubscription& c) { return carry_on(import_subscription(std::move(c))); },
          [this](Command::ImportShareLink& c) {
            import_share_link(c.link);
            return carry_on();
          },
          [this](Command::RefreshSubscription&) {
            request_refresh();
            return carry_on();
          },
          [this](Command::Connect& c) { return carry_on(connect(std::move(c.node))); },
          [this](Command::Disconnect&) {
            if (state_ == EngineState::Connected) return carry_on(disconnect());
            notice(texts::kNotConnected.format());
            return carry_on();
          },
          [this](Command::RequestSpeedTest&) {
            emit(Event::SpeedTestPrompt{texts::kSpeedTestPrompt.format()});
            return carry_on();
          },
          [this](Command::CancelSpeedTest&) {
            cancel_speed_test();
            return carry_on();
          },
          [this](Command::ConnectNode& c) { return carry_on(connect(std::move(c.name))); },
          [this](Command::QueryStatus&) {
            emit(Event::Status{status()});
            return carry_on();
          },
          [this](Command::UpdateSettings& c) {
            apply_settings(c.patch);
            return carry_on();
          },
          [this](Command::Shutdown&) { return shutdown(); },
      },
      command.value);
}

void Engine::request_refresh() {
  if (!subscription_url_->get()) {
    notice(texts::kNoSubscriptionSource.format());
    return;
  }
  request_fetch();
}

void Engine::request_fetch() {
  // Set before the raise, so the woken task sees a manual refresh.
  refresh_requested_->store(true);
  refresh_notify_->notify_one();
}

void Engine::cancel_speed_test() {
  if (!speed_cancel_) {
    notice(texts::kNoSpeedTestRunning.format());
    return;
  }
  speed_cancel_->store(true);
  notice(texts::kCancellingSpeedTest.format());
}

Task<bool> Engine::shutdown() {
  if (state_ == EngineState::Connected) co_await disconnect();
  shutdown_notify_->notify_one();
  emit(Event::EngineStopped{});
  co_return false;
}

// ---- Task results ----

Task<void> Engine::handle(TaskResult result) {
  return std::visit(
      Overloaded{
          [this](TaskResult::SubscriptionFetched& r) { return on_fetched(std::move(r)); },
          [this](TaskResult::SubscriptionFetchFailed& r) {
            on_fetch_failed(r);
            return nothing();
          },
          [this](TaskResult::SpeedTestFinished& r) {
            return r.outcome ? on_speed_test(std::move(*r.outcome)) : nothing();
          },
      },
      result.value);
}

Task<void> Engine::on_fetched(TaskResult::SubscriptionFetched fetched) {
  subscription_nodes_ = fetched.doc.nodes;
  const std::uint64_t left_out = fetched.doc.entries_left_out;
  emit(Event::SubscriptionUpdated{std::move(fetched.usage), std::move(fetched.doc)});
  emit(Event::NodeList{all_nodes()});
  // The auto-update reads documents with the default bound.
  if (left_out > 0) notice(texts::kSubscriptionCut.format(kMaxSubscriptionNodes + left_out, kMaxSubscriptionNodes));
  if (state_ == EngineState::SignedIn) transition(StateTrigger::SubscriptionLoaded);
  if (state_ != EngineState::Connected || !current_) co_return;
  if (find_same_node(all_nodes(), *current_)) co_return;

  if (!settings_->get().auto_reconnect) {
    notice(texts::kCurrentInvalidSwitch.format());
    co_return;
  }
  auto usable = usable_nodes(all_nodes());
  if (usable.empty()) {
    notice(texts::kCurrentInvalidAllUnreachable.format());
    co_await disconnect();
    co_return;
  }
  // The proxy keeps serving through the old node until the test picks a new one.
  notice(texts::kCurrentInvalidAutoSwitching.format());
  start_speed_test(std::move(usable), true);
}

void Engine::on_fetch_failed(const TaskResult::SubscriptionFetchFailed& failed) {
  emit(Event::SubscriptionFailed{failed.kind});
  notice(text_of(failed.kind).format());
  if (failed.stopped) {
    emit(Event::AutoUpdateStopped{});
    notice(texts::kAutoUpdateStopped.format());
  }
  if (failed.invalid) {
    notice(text_of(SubscriptionErrorKind::TokenInvalid).format());
  } else if (failed.retry_in) {
    notice(texts::kRetryingIn.format(
        std::chrono::duration_cast<std::chrono::seconds>(*failed.retry_in).count()));
  }
}

Task<void> Engine::on_speed_test(SpeedTestOutcome outcome) {
  // A newer test owns the cancel flag and the report the window shows: an older outcome
  // would only undo what the newer one is for.
  if (outcome.test_id != last_test_id_) co_return;

  SpeedReport report;
  report.results = outcome.results;
  rank_results(report.results);
  report.pick = outcome.pick;
  report.done = report.total = outcome.probes.size();
  report.finished = true;
  report.cancelled = outcome.cancelled;
  emit(Event::SpeedReport{std::move(report)});
  speed_cancel_.reset();

  if (outcome.auto_switch) {
    co_await finish_auto_switch(outcome);
  } else {
    co_await finish_selection(outcome);
  }
}

Task<void> Engine::finish_auto_switch(const SpeedTestOutcome& outcome) {
  // The user chose a node by hand after this test started: the test no longer speaks for it.
  if (switch_test_id_ != outcome.test_id) co_return;
  switch_test_id_.reset();
  if (!outcome.pick) {
    if (state_ == EngineState::Connected) {
      notice(texts::kCurrentInvalidAllUnreachable.format());
      co_await disconnect();
    }
    co_return;
  }
  const SpeedPick& pick = *outcome.pick;
  if (!inbound_) co_return;
  auto outbound = find_node(pick.name);
  if (!outbound) co_return;
  // New client connections use the new node; open ones keep their tunnel. The state, the
  // journal and the system proxy stay as they are.
  inbound_->set_outbound(*outbound);
  current_ = Node{pick.name, std::move(*outbound), false, NodeStatus::Usable};
  notice(texts::kAutoSwitchedTo.format(pick.name, pick.detail));
}

Task<void> Engine::finish_selection(const SpeedTestOutcome& outcome) {
  if (state_ != EngineState::Connecting) co_return;
  if (outcome.cancelled) {
    abort_connect();
    notice(texts::kSpeedConnectCancelled.format());
    co_return;
  }
  if (!outcome.pick) {
    abort_connect();
    notice(texts::kAllNodesUnreachable.format());
    co_return;
  }
  const SpeedPick& pick = *outcome.pick;
  auto outbound = find_node(pick.name);
  if (!outbound) {
    abort_connect();
    notice(texts::kSelectedUnavailable.format());
    co_return;
  }
  notice(texts::kSelected.format(pick.name, pick.detail));
  co_await connect_to(pick.name, std::move(*outbound), false);
}

// ---- Account ----

Task<void> Engine::sign_in(Command::SignIn command) {
  auto accepted = co_await sign_in_request(*services_.http, command);
  if (!accepted) {
    emit(Event::SignInFailed{std::move(accepted.error())});
    co_return;
  }
  if (state_ == EngineState::NotConfigured) transition(StateTrigger::SignedIn);
  emit(Event::SignedIn{});
  auto url = co_await obtain_subscription_link(*services_.http, *services_.credentials, command);
  if (!url) {
    emit(Event::SubscriptionLinkMissing{});
    notice(kSubscriptionLinkMissingText.format());
    co_return;
  }
  subscription_url_->set(*url);
  emit(Event::SubscriptionLinkReady{std::move(*url)});
  request_fetch();
}

Task<void> Engine::import_subscription(Command::ImportSubscription command) {
  auto url = co_await qm::import_subscription(*services_.credentials, command);
  if (!url) {
    notice(text_of(url.error()).format());
    co_return;
  }
  subscription_url_->set(std::move(*url));
  if (state_ == EngineState::NotConfigured || state_ == EngineState::SignedIn) {
    transition(StateTrigger::SourceImported);
  }
  request_fetch();
}

// ---- The engine's own tasks ----

// Each of the engine's tasks runs on a strand of its own (the speed test on whatever its
// placement gives, a single thread's context or a strand): the waits it races against each
// other then never complete and cancel each other from two threads at once.
void Engine::spawn_auto_update() {
  asio::co_spawn(asio::make_strand(io_),
                 auto_update_task(AutoUpdateHandles{services_.http, services_.clock, settings_,
                                                    subscription_url_, refresh_notify_,
                                                    shutdown_notify_, refresh_requested_, task_tx_}),
                 asio::detached);
}

void Engine::start_speed_test(std::vector<UsableNode> nodes, bool auto_switch) {
  // A fresh flag, not a reset one: an earlier test keeps its own and can no longer be cancelled.
  speed_cancel_ = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = ++last_test_id_;
  if (auto_switch) switch_test_id_ = id;
  asio::co_spawn(place_(),
                 speed_test_task(std::move(nodes), services_.connector, services_.clock, task_tx_,
                                 event_tx_, speed_cancel_, auto_switch, id, speed_server_),
                 asio::detached);
}

}  // namespace qm
