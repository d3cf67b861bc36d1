#include "core/run/notification.hpp"

#include <deque>
#include <mutex>

#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace qm {

struct Notification::State {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void raise_locked() {
    while (!waiters.empty()) {
      auto signal = std::move(waiters.front());
      waiters.pop_front();
      // Refused only by a wait that has been cancelled; the next one gets it instead.
      if (signal->try_send(asio::error_code{}, true)) return;
    }
    permit = true;
  }

  asio::any_io_executor executor;
  std::mutex mutex;
  bool permit = false;
  std::deque<std::shared_ptr<Signal>> waiters;
};

Notification::Notification(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

void Notification::notify_one() {
  std::lock_guard lock(state_->mutex);
  state_->raise_locked();
}

Task<bool> Notification::wait() {
  // The state outlives this wait even if the notification goes first.
  const std::shared_ptr<State> state = state_;
  std::shared_ptr<State::Signal> signal;
  {
    std::lock_guard lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      co_return true;
    }
    signal = std::make_shared<State::Signal>(state->executor, 1);
    state->waiters.push_back(signal);
  }
  auto [ec, raised] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec) co_return raised;
  std::lock_guard lock(state->mutex);
  if (std::erase(state->waiters, signal) == 0 && signal->try_receive([](asio::error_code, bool) {})) {
    // A raise picked this wait just as it was cancelled: it belongs to the next one.
    state->raise_locked();
  }
  co_return false;
}

}  // namespace qm
