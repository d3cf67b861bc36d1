#include "platform/credential_store.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/blocking.hpp"
#include "platform/credential_backend.hpp"

namespace qm::platform {

namespace {

// A store that is registered but never answers (a hung keyring daemon, a prompt nobody
// can see) must not hold the caller or a pool thread for good: past this wait the call
// is abandoned and fails.
constexpr auto kStoreWait = std::chrono::seconds(15);

template <class T, class F>
Task<std::expected<T, std::string>> call_store(F operation) {
  auto call = credential_backend::begin_call();
  asio::steady_timer limit(co_await asio::this_coro::executor, kStoreWait);
  limit.async_wait([call](const std::error_code& ec) {
    if (!ec) call->abandon();
  });
  // Named before it is awaited: g++ 12 mishandles owning temporary closures there.
  auto bound = [operation = std::move(operation), call]() mutable { return operation(*call); };
  auto outcome = co_await run_blocking(std::move(bound));
  limit.cancel();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace

Task<std::expected<std::optional<std::string>, std::string>> SystemCredentialStore::get(CredentialKind kind) {
  using Result = std::optional<std::string>;
  auto entry = credential_entry(service_, kind);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto read = [entry = std::move(*entry)](credential_backend::Call& call) {
    return credential_backend::read_credential(call, entry);
  };
  co_return co_await call_store<Result>(std::move(read));
}

Task<std::expected<void, std::string>> SystemCredentialStore::set(CredentialKind kind, std::string secret) {
  auto entry = credential_entry(service_, kind);
  auto fits = check_secret(secret);
  if (!entry || !fits) {
    wipe_secret(secret);
    co_return std::unexpected(entry ? std::move(fits.error()) : std::move(entry.error()));
  }
  auto write = [entry = std::move(*entry), secret = std::move(secret)](credential_backend::Call& call) mutable {
    auto written = credential_backend::write_credential(call, entry, secret);
    wipe_secret(secret);
    return written;
  };
  co_return co_await call_store<void>(std::move(write));
}

Task<std::expected<void, std::string>> SystemCredentialStore::remove(CredentialKind kind) {
  auto entry = credential_entry(service_, kind);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto erase = [entry = std::move(*entry)](credential_backend::Call& call) {
    return credential_backend::delete_credential(call, entry);
  };
  co_return co_await call_store<void>(std::move(erase));
}

}  // namespace qm::platform
