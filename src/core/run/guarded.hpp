#pragma once
// State shared between tasks that may run on different threads: a value behind a short-held
// mutex, and a flag.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace qm {

// A value behind a mutex that is held for one read or one write, never across a wait.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock; `f` must not wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace qm
