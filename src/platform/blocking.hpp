#pragma once
// Blocking operating-system calls (file I/O, the registry, credential stores, process
// queries) must never run on the engine's threads. They run on one small pool shared by
// every adapter, and the calling coroutine awaits the result.

#include <atomic>
#include <exception>
#include <memory>
#include <expected>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::platform {

// The process-wide pool for blocking calls, created on first use.
asio::thread_pool& blocking_pool();

// Why a blocking task did not complete, for the operation's own error.
std::string describe_blocking_failure(std::exception_ptr failure);

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F&>, std::string>;

// Calls `work` and turns anything it throws into the failure's description.
template <class F>
BlockingResult<F> invoke_blocking(F& work) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (...) {
    return std::unexpected(describe_blocking_failure(std::current_exception()));
  }
}

// Runs `work` on the blocking pool and resumes the caller on its own executor with the
// result. A task that throws gives the failure's description instead; it never reaches
// the caller as an exception. Once started, the work runs to its end even when the caller
// stops waiting (it owns everything it captured).
//
// Make the closure a named local and move it in: g++ 12 destroys a temporary closure
// written inside a co_await expression twice.
template <class F>
asio::awaitable<BlockingResult<F>> run_blocking(F work) {
  // Set once the pool thread has finished handing the result to the caller's executor.
  // That hand-over signals the executor after the result may already be running, so the
  // caller waits for it (a moment at most) before going on: the caller may be the last
  // thing that keeps its run time alive.
  auto handed_over = std::make_shared<std::atomic<bool>>(false);
  auto initiate = [handed_over](auto handler, F task) {
    auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [handler = std::move(handler), task = std::move(task),
                                 caller = std::move(caller), handed_over]() mutable {
      auto result = invoke_blocking(task);
      {
        // post, never dispatch: the caller must not resume inside this call.
        auto executor = caller.get_executor();
        asio::post(executor, [handler = std::move(handler), result = std::move(result),
                              caller = std::move(caller)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
      handed_over->store(true, std::memory_order_release);
    });
  };
  BlockingResult<F> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(BlockingResult<F>)>(
          std::move(initiate), asio::use_awaitable, std::move(work));
  // A spin, not atomic::wait: the other thread is only returning from one call, and
  // libstdc++'s waiting on Windows can miss a notification.
  while (!handed_over->load(std::memory_order_acquire)) std::this_thread::yield();
  co_return result;
}

// Flattens the outcome of a blocking task that returns std::expected<T, E>: a task that
// did not complete becomes the operation's ordinary error, made by `make_error` from the
// failure's description.
template <class T, class E, class MakeError>
std::expected<T, E> settle_blocking(std::expected<std::expected<T, E>, std::string> outcome,
                                    MakeError make_error) {
  if (!outcome) return std::unexpected(make_error(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace qm::platform
