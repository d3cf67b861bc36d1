#pragma once
// Channels that Asio lacks: a multi-producer channel whose receiver sees when every sender
// is gone, and a broadcast channel that drops the oldest events for a receiver that falls
// behind. Both are safe to use from several threads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/ports/ports.hpp"
#include "core/run/notification.hpp"

namespace qm {

enum class SendError : std::uint8_t { Full, Closed };

namespace detail {
template <class T>
struct MpscState {
  MpscState(asio::any_io_executor executor, std::size_t cap)
      : capacity(cap), ready(executor), first_ready(executor) {}

  // The front value, counting it off the first lane when it came by that.
  T pop_locked() {
    T value = std::move(queue.front());
    queue.pop_front();
    if (first > 0) --first;
    return value;
  }

  std::mutex mutex;
  // The first `first` values came by try_send_first, in their order; the rest by try_send.
  std::deque<T> queue;
  std::size_t first = 0;
  std::size_t capacity;  // of the values sent by try_send
  std::size_t senders = 1;
  bool receiver_alive = true;
  Notification ready;
  Notification first_ready;
};
}  // namespace detail

// One end of a multi-producer, single-consumer channel. Copies are further senders; when
// the last one goes, the receiver sees the channel closed after draining what is queued.
template <class T>
class MpscSender {
 public:
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscSender(const MpscSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  MpscSender(MpscSender&& other) noexcept = default;
  MpscSender& operator=(MpscSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MpscSender() { release(); }

  // Never waits: a full or closed channel refuses the value at once.
  std::expected<void, SendError> try_send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
      if (state_->queue.size() - state_->first >= state_->capacity) return std::unexpected(SendError::Full);
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // For the value that must not wait behind the others (a request to stop): taken before
  // everything sent by try_send, and never refused for a full channel. Only a closed
  // channel refuses it.
  std::expected<void, SendError> try_send_first(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
      state_->queue.insert(state_->queue.begin() + static_cast<std::ptrdiff_t>(state_->first), std::move(value));
      ++state_->first;
    }
    state_->ready.notify_one();
    state_->first_ready.notify_one();
    return {};
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_one();
    state_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
  ~MpscReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // The next value in send order; nullopt once every sender is gone and the queue is
  // drained, or when the wait is cancelled. Losing a race never loses a value.
  Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) co_return state_->pop_locked();
        if (state_->senders == 0) co_return std::nullopt;
      }
      if (!co_await state_->ready.wait()) co_return std::nullopt;
    }
  }

  // A value that is already queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    return state_->pop_locked();
  }

  // Whether a value sent by try_send_first waits at the front.
  bool first_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->first > 0;
  }

  // Ends when a value sent by try_send_first waits at the front (at once when one does);
  // false when the wait is cancelled. It takes nothing: the value is then the next recv's.
  // One such wait at a time.
  Task<bool> wait_first() {
    while (!first_waiting()) {
      const bool raised = co_await state_->first_ready.wait();
      if (!raised) co_return false;
    }
    co_return true;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc(asio::any_io_executor executor,
                                                    std::size_t capacity) {
  auto state = std::make_shared<detail::MpscState<T>>(std::move(executor), capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

// ---- Broadcast ----

struct RecvError {
  enum class Kind : std::uint8_t { Lagged, Closed };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // Lagged: how many of the oldest events this receiver lost
  bool operator==(const RecvError&) const = default;
};

namespace detail {
// Where one receiver stands, and how it is woken; `next` is guarded by the channel's mutex.
struct BroadcastCursor {
  explicit BroadcastCursor(asio::any_io_executor executor, std::uint64_t at)
      : ready(std::move(executor)), next(at) {}
  Notification ready;
  std::uint64_t next;
};

template <class T>
struct BroadcastState {
  BroadcastState(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
  asio::any_io_executor executor;
  std::size_t capacity;
  std::mutex mutex;
  // The events some live receiver has yet to read, at most the newest `capacity`: an event
  // every live receiver has passed is released at once (an event can be a whole node list).
  std::deque<T> buffer;
  std::uint64_t first = 0;  // sequence number of buffer.front()
  std::size_t senders = 1;
  std::vector<std::weak_ptr<BroadcastCursor>> receivers;

  std::size_t held() {
    std::lock_guard lock(mutex);
    return buffer.size();
  }

  // Drops the receivers that are gone and the events no live receiver still needs.
  void release_read_locked() {
    std::erase_if(receivers, [](const auto& r) { return r.expired(); });
    std::uint64_t oldest_needed = first + buffer.size();
    for (const auto& weak : receivers) {
      if (auto cursor = weak.lock()) oldest_needed = std::min(oldest_needed, cursor->next);
    }
    while (first < oldest_needed) {
      buffer.pop_front();
      ++first;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wake_all_locked();
  }

  // Never waits, never fails; with no receiver the event is simply gone. Returns how many
  // receivers were alive.
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->release_read_locked();
    if (state_->receivers.empty()) return 0;
    state_->buffer.push_back(std::move(value));
    if (state_->buffer.size() > state_->capacity) {
      state_->buffer.pop_front();
      ++state_->first;
    }
    return wake_all_locked();
  }

  BroadcastReceiver<T> subscribe() const;

  // How many events the channel holds now (for checks that memory stays flat).
  std::size_t held() const { return state_->held(); }

 private:
  std::size_t wake_all_locked() {
    std::size_t alive = 0;
    for (auto& weak : state_->receivers) {
      if (auto cursor = weak.lock()) {
        cursor->ready.notify_one();
        ++alive;
      }
    }
    return alive;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), cursor_(std::make_shared<detail::BroadcastCursor>(state_->executor, next)) {
    state_->receivers.push_back(cursor_);  // caller holds the lock
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  // What only this receiver still had to read is released with it.
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    cursor_.reset();
    state_->release_read_locked();
  }

  // The next event; Lagged once after falling behind (then the oldest kept event follows);
  // Closed when every sender is gone and everything was read, or when the wait is cancelled.
  Task<std::expected<T, RecvError>> recv() {
    for (;;) {
      if (auto got = try_recv(); got || got.error().kind == RecvError::Kind::Lagged) co_return got;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->senders == 0 && cursor_->next >= state_->first + state_->buffer.size()) {
          co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
        }
      }
      if (!co_await cursor_->ready.wait()) co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    }
  }

  // How many events the channel holds now, this receiver's unread ones among them.
  std::size_t held() const { return state_->held(); }

  // Without waiting: an event, Lagged, or Closed meaning nothing is there now.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    std::uint64_t& next = cursor_->next;
    if (next < state_->first) {
      const std::uint64_t missed = state_->first - next;
      next = state_->first;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next < state_->first + state_->buffer.size()) {
      T value = state_->buffer[static_cast<std::size_t>(next++ - state_->first)];
      state_->release_read_locked();
      return value;
    }
    return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::BroadcastCursor> cursor_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return BroadcastReceiver<T>(state_, state_->first + state_->buffer.size());
}

// The channel with its first receiver subscribed.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(asio::any_io_executor executor,
                                                                  std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(std::move(executor), capacity);
  std::lock_guard lock(state->mutex);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace qm
