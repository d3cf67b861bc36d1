#pragma once
// What the app keeps of the engine: a way to send commands and the stream of its events.

#include <asio/any_io_executor.hpp>

#include "core/engine/messages.hpp"
#include "core/ports/ports.hpp"
#include "core/run/channels.hpp"
#include "core/run/runtime.hpp"
#include "core/speed_test/speed_test.hpp"

namespace qm {

// The app's end of the command channel. Commands wait their turn, at most 64 of them, and a
// full or closed channel refuses one at once. A shutdown is never refused for a full
// channel and goes ahead of everything waiting, and the engine stops the command it is
// busy with for it: Exit always reaches the engine, and soon.
class CommandSender {
 public:
  CommandSender(MpscSender<Command> channel) : channel_(std::move(channel)) {}

  std::expected<void, SendError> try_send(Command command) {
    if (std::holds_alternative<Command::Shutdown>(command.value)) return channel_.try_send_first(std::move(command));
    return channel_.try_send(std::move(command));
  }

 private:
  MpscSender<Command> channel_;
};

struct EngineHandle {
  // Only ever try_send.
  CommandSender command_tx;
  // Keeps the event channel open after the engine task has ended.
  BroadcastSender<Event> event_tx;
  // Subscribed before the engine starts, so it sees every event from the first.
  BroadcastReceiver<Event> event_rx;

  // Starts the engine as a detached task on the executor; nothing ever awaits or aborts it.
  // Everything it starts (the local proxy's clients, speed tests) runs on fresh strands of
  // the same executor.
  // The speed test downloads from `speed_server` (tests give a local one).
  static EngineHandle spawn(asio::any_io_executor executor, Services services,
                            EngineSettings settings, SpeedTestServer speed_server = {});
  // The same on the run time: the engine on a strand of context 0, each proxy client and
  // speed test on the next context in turn. The run time must outlive the engine's task.
  static EngineHandle spawn(Runtime& runtime, Services services, EngineSettings settings,
                            SpeedTestServer speed_server = {});

 private:
  static EngineHandle spawn_placed(asio::any_io_executor executor, Placement place,
                                   Services services, EngineSettings settings,
                                   SpeedTestServer speed_server);
};

}  // namespace qm
