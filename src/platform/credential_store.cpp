#include "platform/credential_store.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "platform/blocking.hpp"
#include "platform/credential_backend.hpp"

namespace qm::platform {

namespace {

template <class T>
using StoreResult = std::expected<T, std::string>;
template <class T>
using ResultChannel = asio::experimental::concurrent_channel<void(std::error_code, StoreResult<T>)>;

template <class T, class F>
Task<StoreResult<T>> call_store(F operation, std::chrono::milliseconds wait, std::string_view what) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto call = credential_backend::begin_call();
  // The pool thread hands the result to the channel itself, never to our executor: an
  // abandoned call may end after the caller and its run time are gone. The channel
  // keeps one value without a reader, and the closure owns everything the call uses.
  // The channel belongs to the pool, not to our run time: the abandoned call's closure is
  // the last owner and destroys it on the pool thread, and a channel of our run time would
  // then take its service's lock after that run time was destroyed.
  auto channel = std::make_shared<ResultChannel<T>>(blocking_pool().get_executor(), 1);
  // A send that finds our receive waiting completes it from the pool thread and then still
  // releases our executor's work count: the caller waits for that before it may return and
  // let its run time go. A send after the wait has ended only fills the channel's buffer.
  enum Stage : int { kRunning, kSending, kSent };
  auto stage = std::make_shared<std::atomic<int>>(kRunning);
  auto job = [operation = std::move(operation), call, channel, stage]() mutable {
    auto bound = [&operation, &call] { return operation(*call); };
    auto outcome = invoke_blocking(bound);
    stage->store(kSending, std::memory_order_release);
    channel->try_send(std::error_code{}, outcome ? std::move(*outcome) : StoreResult<T>(std::unexpected(
                                                                              std::move(outcome.error()))));
    stage->store(kSent, std::memory_order_release);
  };
  asio::post(blocking_pool(), std::move(job));
  asio::steady_timer limit(executor, wait);
  auto first = co_await (channel->async_receive(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
  while (stage->load(std::memory_order_acquire) == kSending) std::this_thread::yield();
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  call->abandon();
  co_return std::unexpected(fmt::format("the credential store did not answer within {} ms ({})", wait.count(), what));
}

}  // namespace

Task<std::expected<std::optional<std::string>, std::string>> SystemCredentialStore::get(CredentialKind kind) {
  using Result = std::optional<std::string>;
  auto entry = credential_entry(service_, kind);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const std::string target = entry->target;
  auto read = [entry = std::move(*entry)](credential_backend::Call& call) {
    return credential_backend::read_credential(call, entry);
  };
  co_return co_await call_store<Result>(std::move(read), wait_, target);
}

Task<std::expected<void, std::string>> SystemCredentialStore::set(CredentialKind kind, std::string secret) {
  auto entry = credential_entry(service_, kind);
  auto fits = check_secret(secret);
  if (!entry || !fits) {
    wipe_secret(secret);
    co_return std::unexpected(entry ? std::move(fits.error()) : std::move(entry.error()));
  }
  const std::string target = entry->target;
  auto write = [entry = std::move(*entry), secret = std::move(secret)](credential_backend::Call& call) mutable {
    auto written = credential_backend::write_credential(call, entry, secret);
    wipe_secret(secret);
    return written;
  };
  co_return co_await call_store<void>(std::move(write), wait_, target);
}

Task<std::expected<void, std::string>> SystemCredentialStore::remove(CredentialKind kind) {
  auto entry = credential_entry(service_, kind);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const std::string target = entry->target;
  auto erase = [entry = std::move(*entry)](credential_backend::Call& call) {
    return credential_backend::delete_credential(call, entry);
  };
  co_return co_await call_store<void>(std::move(erase), wait_, target);
}

}  // namespace qm::platform
