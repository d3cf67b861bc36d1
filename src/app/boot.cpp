#include "app/boot.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace qm::app {

Booted boot(const StartEngine& start_engine, asio::any_io_executor executor) {
  std::optional<EngineHandle> handle = start_engine(std::move(executor));
  if (!handle) return Booted{App(), nullptr, std::nullopt};
  auto link = std::make_shared<EngineLink>(EngineLink{std::move(handle->command_tx), std::move(handle->event_tx)});
  return Booted{App(), std::move(link), std::move(handle->event_rx)};
}

Task<void> event_stream(BroadcastReceiver<Event> events, Deliver deliver) {
  for (;;) {
    auto next = co_await events.recv();
    if (next) {
      deliver(Message::Engine{std::move(*next)});
    } else if (next.error().kind == RecvError::Kind::Closed) {
      co_return;
    }
  }
}

Task<void> exit_timer(std::chrono::steady_clock::duration wait, Deliver deliver) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  deliver(Message::ExitTimerElapsed{});
}

}  // namespace qm::app
