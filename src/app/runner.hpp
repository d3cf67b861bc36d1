#pragma once
// Carries out what the update asks for, apart from any toolkit: commands offered to the
// engine's channel without waiting, the language made process-wide and saved, the exit
// timer on the run time. Closing a window is the toolkit's, so those effects are handed
// back. Everything here runs on the window's thread; only the timer and the event stream
// run on the run time, and what they deliver goes through `deliver`.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "app/app.hpp"
#include "app/boot.hpp"

namespace qm::app {

class Runner {
 public:
  // Boots: starts the engine through `start_engine` and its event stream on `executor`,
  // which must outlive the last delivery. `deliver` brings the timer's and the stream's
  // messages back to dispatch, on the window's thread.
  Runner(const StartEngine& start_engine, asio::any_io_executor executor, Deliver deliver,
         std::chrono::steady_clock::duration exit_wait = kExitWait);

  // The message through the update, then each effect in order. A refused send goes through
  // the update as Message::SendRefused before this returns, so its notice is drawn with the
  // message that caused it. Returns the windows to close, for the toolkit to close after it
  // has drawn the new state.
  std::vector<Effect::CloseWindow> dispatch(Message message);

  const App& app() const { return app_; }

 private:
  // Never waits, never retries: the refusal when the engine does not take the command.
  std::optional<Message> send(Command command);

  App app_;
  std::shared_ptr<EngineLink> engine_;
  asio::any_io_executor executor_;
  Deliver deliver_;
  std::chrono::steady_clock::duration exit_wait_;
};

}  // namespace qm::app
