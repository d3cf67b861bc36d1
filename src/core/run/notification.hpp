#pragma once
// A wake-up that Asio lacks, safe to raise from any thread.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "core/ports/ports.hpp"

namespace qm {

// Raising it wakes one waiter, or, with no waiter, makes the next wait end at once.
// Several raises before a wait count as one.
//
// The permit lives here under a mutex, and each wait gets a signal of its own that is never
// used again once that wait ends. A channel whose pending receive was cancelled cannot be
// trusted to take a value afterwards (Asio 1.22 then refuses every send while nobody
// waits), and waits are cancelled all the time by the races they take part in.
class Notification {
 public:
  explicit Notification(asio::any_io_executor executor);

  void notify_one();

  // True when woken by a raise; false when the wait was cancelled.
  Task<bool> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm
