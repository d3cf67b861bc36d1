#pragma once
// Stand-in for the shared blocking pool until it is merged; same call shape.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::platform::local {

inline asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

template <class F>
auto run_blocking(F work) -> asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::string failure;
  try {
    // g++ 12 mishandles closures with owning captures as temporaries in a co_await
    // expression (it copies them bitwise); this one captures only a pointer into our frame,
    // which outlives the await.
    auto task = [w = &work]() -> asio::awaitable<R> { co_return (*w)(); };
    result.emplace(co_await asio::co_spawn(blocking_pool(), task, asio::use_awaitable));
  } catch (const std::exception& e) {
    failure = std::string("blocking task failed: ") + e.what();
  }
  if (!result) co_return std::unexpected(std::move(failure));
  co_return std::move(*result);
}

}  // namespace qm::platform::local
