#pragma once
// The engine: one task that owns all client state, takes one message at a time from the
// app's commands and its own tasks' results, and reports through events.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <variant>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/engine/messages.hpp"
#include "core/engine/shared.hpp"
#include "core/engine/state.hpp"
#include "core/local_proxy/listener.hpp"
#include "core/model/node.hpp"
#include "core/ports/ports.hpp"
#include "core/run/channels.hpp"
#include "core/run/notification.hpp"
#include "core/run/runtime.hpp"
#include "core/speed_test/speed_test.hpp"

namespace qm {

inline constexpr std::size_t kCommandCapacity = 64;
inline constexpr std::size_t kEventCapacity = 512;
// The node check of a connect.
inline constexpr Duration kProbeLimit = std::chrono::seconds(15);
inline constexpr std::string_view kLoopback = "127.0.0.1";
inline constexpr std::string_view kProxyBypass = "localhost;127.0.0.1";

// Builds the engine on the given executor (the engine task runs on a strand of it, and so
// do its listener and its own waits), runs it, then drops it. Each client of the local proxy
// and each speed test starts on the executor `place` hands out for it. `speed_server` is
// where the speed test downloads from (the public default unless a test gives its own).
Task<void> run_engine(asio::any_io_executor executor, Placement place, Services services,
                      EngineSettings settings, MpscReceiver<Command> command_rx,
                      BroadcastSender<Event> event_tx, SpeedTestServer speed_server = {});

class Engine {
 public:
  Engine(asio::any_io_executor io, Placement place, Services services, EngineSettings settings,
         MpscReceiver<Command> command_rx, BroadcastSender<Event> event_tx,
         SpeedTestServer speed_server = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up, then the loop; returns after the shutdown.
  Task<void> run();

  // Manual nodes, then subscription nodes whose name no manual node has.
  std::vector<Node> all_nodes() const;
  // The outbound of the first usable node of that exact name.
  std::optional<Outbound> find_node(std::string_view name) const;
  // The current node's name and manual flag while connected; else (none, false).
  std::pair<std::optional<std::string>, bool> status_node() const;
  EngineStatus status() const;

  void emit(Event event);
  void notice(std::string text);

  // Applies the trigger when the table allows it, then publishes the new status.
  bool transition(StateTrigger trigger);
  void apply_settings(const SettingsPatch& patch);
  void import_share_link(std::string_view link);

  Task<void> connect(std::optional<std::string> name);
  Task<void> connect_to(std::string name, Outbound outbound, bool manual);
  void abort_connect();
  void fail_connect(ConnectFailure failure);
  Task<void> disconnect();
  std::uint16_t local_port() const;

  void start_speed_test(std::vector<UsableNode> nodes, bool auto_switch);

 private:
  Engine(asio::any_io_executor io, Placement place, Services services, EngineSettings settings,
         MpscReceiver<Command> command_rx, BroadcastSender<Event> event_tx,
         SpeedTestServer speed_server,
         std::pair<MpscSender<TaskResult>, MpscReceiver<TaskResult>> tasks);

  struct Closed {};
  using Message = std::variant<Command, TaskResult, Closed>;

  Task<void> recover();
  // The journal is removed after a restore only when it was `loaded`: one that could not be
  // read is left for a later start or connect.
  Task<void> restore_after_recovery(SysproxySnapshot settings, BiText done, BiText failed,
                                    bool loaded = true);
  Task<void> clean_up_orphan(SysproxySnapshot settings, std::uint32_t pid);
  Task<void> load_stored_token();
  Task<void> sign_in(Command::SignIn command);
  Task<void> import_subscription(Command::ImportSubscription command);
  void spawn_auto_update();
  Task<Message> next_message();

  // The work of one message, raced against a shutdown arriving meanwhile; true when the
  // shutdown won, which the loop then takes as its next message.
  Task<bool> unless_shutdown(Task<bool> work);
  // False when the engine is to stop.
  Task<bool> handle(Command command);
  Task<void> handle(TaskResult result);
  Task<void> on_fetched(TaskResult::SubscriptionFetched fetched);
  void on_fetch_failed(const TaskResult::SubscriptionFetchFailed& failed);
  Task<void> on_speed_test(SpeedTestOutcome outcome);
  Task<void> finish_selection(const SpeedTestOutcome& outcome);
  Task<void> finish_auto_switch(const SpeedTestOutcome& outcome);
  // The setting a connect records to put back later (step 6).
  // The user's own setting, to record before ours replaces it; none when it cannot be known
  // (the proxy points at us and the journal that holds it cannot be read).
  Task<std::optional<SysproxySnapshot>> setting_to_restore(std::uint16_t port);
  void request_refresh();
  void request_fetch();
  void cancel_speed_test();
  // Always false: the engine stops.
  Task<bool> shutdown();

  asio::any_io_executor io_;  // where the listener and the engine's own waits run
  Placement place_;           // where each proxy client and each speed test runs
  Services services_;
  SharedSettings settings_;
  SharedUrl subscription_url_;
  std::shared_ptr<Notification> refresh_notify_;
  std::shared_ptr<Notification> shutdown_notify_;
  SharedFlag refresh_requested_;
  MpscReceiver<Command> command_rx_;
  BroadcastSender<Event> event_tx_;
  MpscSender<TaskResult> task_tx_;
  MpscReceiver<TaskResult> task_rx_;
  // A message taken while the other channel's won the same wait; handled next.
  std::optional<Message> stashed_;
  std::minstd_rand coin_;

  std::vector<Node> subscription_nodes_;
  std::vector<Node> manual_nodes_;
  std::optional<Node> current_;
  std::optional<SysproxySnapshot> saved_proxy_;
  std::optional<InboundHandle> inbound_;
  SpeedTestServer speed_server_;
  SharedFlag speed_cancel_;  // null: no test the user can cancel
  EngineState state_ = EngineState::NotConfigured;

  // Every test gets the next id; only the outcome of the latest is acted on.
  std::uint64_t last_test_id_ = 0;
  // The auto-switch test whose pick may still replace the current node; a connect by name
  // after it started takes that right away.
  std::optional<std::uint64_t> switch_test_id_;
};

}  // namespace qm
