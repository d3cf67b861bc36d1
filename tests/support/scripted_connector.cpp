/*
 * connect logs its arguments first, then either fails at once with the fixed error or waits to be
 * cancelled. The mutex guards just the log; the error is set at construction and read without it.
 */
#include "support/scripted_connector.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace qm::test {

std::shared_ptr<ScriptedConnector> ScriptedConnector::hanging() {
  return std::shared_ptr<ScriptedConnector>(new ScriptedConnector());
}

Task<std::expected<Tunnel, ConnectError>> ScriptedConnector::connect(const Outbound& outbound,
                                                                     const Target& target) {
  {
    // The inner block drops the lock before the co_await below, so calls() stays usable while a
    // dial hangs.
    std::lock_guard lock(mutex_);
    calls_.push_back({outbound.address, target});
  }
  if (error_) co_return std::unexpected(*error_);
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  // as_tuple returns the cancellation as a value instead of throwing, so a cancelled dial ends as
  // Unreachable.
  co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::unexpected(ConnectError::Unreachable);
}

Task<std::expected<Duration, ConnectError>> ScriptedConnector::probe(const Outbound&) {
  co_return std::unexpected(error_.value_or(ConnectError::Unreachable));
}

std::vector<ScriptedConnector::Call> ScriptedConnector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qm::test
