#pragma once
// A task run against a limit, the way callers give up on operations (the connect limit, the
// node check, a relay's shutdown): its result, or none once the limit passed, the task then
// abandoned part-way (its await cancelled and its frames unwound).

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/ports/ports.hpp"

namespace qm::test {

template <class T>
Task<std::optional<T>> within(Task<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace qm::test
