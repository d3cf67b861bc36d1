#include "core/ports/ports.hpp"

#include "core/model/ascii.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace qm {

std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string SysproxyError::display() const {
  const BiText form = kind == Kind::Unsupported
                          ? BiText{"System proxy is not supported in this desktop environment: {}",
                                   "پراکسی سیستم در این محیط دسکتاپ پشتیبانی نمیشود: {}"}
                          : BiText{"System proxy backend unavailable: {}",
                                   "پشتیبان پراکسی سیستم در دسترس نیست: {}"};
  return form.format(text);
}

Task<Instant> SystemClock::now() { co_return std::chrono::steady_clock::now(); }

Task<void> SystemClock::sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // A cancelled wait (a lost race) simply returns.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace qm
