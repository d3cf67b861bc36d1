#pragma once
// A Clock whose time moves only when a test says so; sleepers wake when it passes their end.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/ports/ports.hpp"

namespace qm::test {

class ManualClock final : public Clock {
 public:
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  Task<Instant> now() override {
    std::lock_guard lock(mutex_);
    co_return now_;
  }

  Task<void> sleep(Duration duration) override {
    auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (duration <= Duration::zero()) co_return;
      sleepers_.push_back({now_ + duration, duration, signal});
    }
    co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.signal == signal; });
  }

  // Moves time forward and wakes every sleeper whose end has come.
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->until <= now_) {
        it->signal->try_send(asio::error_code{}, true);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The durations that sleepers now waiting asked for, in the order they began.
  std::vector<Duration> pending() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> out;
    for (const auto& s : sleepers_) out.push_back(s.asked);
    return out;
  }

  std::size_t sleeping() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

 private:
  struct Sleeper {
    Instant until;
    Duration asked;
    std::shared_ptr<Signal> signal;
  };
  mutable std::mutex mutex_;
  Instant now_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace qm::test
