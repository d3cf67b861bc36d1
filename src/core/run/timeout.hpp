#pragma once
// A time limit raced on the Clock port, so tests can drive it with a manual clock.

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/ports/ports.hpp"

namespace qm {

// Races the work against Clock::sleep(limit). The loser is cancelled and awaited, so the
// work must give way to cancellation at its await points (Asio's own operations do).
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Duration limit, Task<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || clock.sleep(limit));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

// The same for work without a result: true when it finished in time.
inline Task<bool> with_timeout(Clock& clock, Duration limit, Task<void> work) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || clock.sleep(limit));
  co_return outcome.index() == 0;
}

}  // namespace qm
