#pragma once
// The window's first step and the work it hands to the run time: the engine, the stream of
// its events into the update function, and the exit timer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "app/app.hpp"
#include "core/engine/handle.hpp"

namespace qm::app {

// The engine starter: the real one builds the port objects; tests give in-memory ones.
using StartEngine = std::function<std::optional<EngineHandle>(asio::any_io_executor)>;
// Hands a message to the update function on the window's thread; callable from any thread.
using Deliver = std::function<void(Message)>;

// The two senders of the engine handle, kept together for the life of the window: the
// event sender keeps the event channel open after the engine task has ended.
struct EngineLink {
  CommandSender commands;
  BroadcastSender<Event> events;
};

struct Booted {
  App app;
  // None when the engine did not start: every send is then refused.
  std::shared_ptr<EngineLink> engine;
  // The event stream to run, when the engine started.
  std::optional<BroadcastReceiver<Event>> events;
};

Booted boot(const StartEngine& start_engine, asio::any_io_executor executor);

// Each event as Message::Engine, in publishing order. Events lost to a lag are skipped
// without a report; the stream ends when every event sender is gone.
Task<void> event_stream(BroadcastReceiver<Event> events, Deliver deliver);

inline constexpr std::chrono::seconds kExitWait{5};

// Waits on the run time, then delivers Message::ExitTimerElapsed.
Task<void> exit_timer(std::chrono::steady_clock::duration wait, Deliver deliver);

}  // namespace qm::app
