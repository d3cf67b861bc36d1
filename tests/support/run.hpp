#pragma once
// Runs one coroutine to completion on a multi-threaded io_context and hands back its result.

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>

namespace qm::test {

// A pool of threads running one io_context until it is destroyed.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Blocks the calling (test) thread until the coroutine ends; rethrows what it threw.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(value)...);
    });
    return future.get();
  }
  void run(asio::awaitable<void> task) {
    std::promise<void> done;
    auto future = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e);
      else done.set_value();
    });
    future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qm::test
