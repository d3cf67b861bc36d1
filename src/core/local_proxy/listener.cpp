#include "core/local_proxy/listener.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/core.h>

#include "core/local_proxy/connection.hpp"
#include "core/run/notification.hpp"
#include "core/run/timeout.hpp"

namespace qm {

using asio::ip::tcp;

namespace {

inline constexpr std::uint32_t kAcceptFailuresToEnd = 65;
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
// How long stop() waits for a cancelled accept to come back before it closes the listener
// regardless (Windows).
inline constexpr auto kAcceptCancelWait = std::chrono::seconds(5);

// One live connection task: the executor it runs on, and the signal that aborts it.
struct ConnectionSlot {
  explicit ConnectionSlot(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
};

}  // namespace

// How stopping works. The engine calls stop() from its own thread while the accept loop and
// the connection tasks run on the run time's workers, and stop() must release the port before
// it returns. Asio objects are not safe to touch from two threads at once, so:
// - Every member call on the listener (starting an accept, closing) happens under `mutex`.
//   A pending accept lives in the reactor, which is itself thread-safe, so closing the
//   listener under the lock ends that accept with operation_aborted; the loop then sees
//   `stopped` and ends.
// - Each connection runs on the executor its placement gave it (one thread's context, or a
//   strand), and is started bound to a cancellation signal. Aborting posts a terminal emit
//   onto that executor, where it cannot race the task's own use of the signal's slot; every
//   await in the task then fails, the frames unwind and the client socket and tunnel stream
//   close. A task is started and put into `live` under
//   `mutex`, so an abort either finds it or the task is never started.
// - A finished task removes itself from `live`, which therefore holds only live clients.
// - On Windows a pending accept is an overlapped AcceptEx that holds the listening socket
//   until its completion has come back; closing the socket then does not release the port at
//   once (under wine it still accepts connections for a while and a new bind fails). So
//   stop() cancels the accept, waits until the loop has taken the aborted result
//   (`accepting` false, signalled through `accept_done`), and only then closes.
struct InboundState : std::enable_shared_from_this<InboundState> {
  InboundState(tcp::acceptor acceptor, Placement placement)
      : executor(acceptor.get_executor()),
        place(placement ? std::move(placement) : strands_of(executor)),
        listener(std::move(acceptor)),
        stop(executor) {}

  asio::any_io_executor executor;
  Placement place;
  std::mutex mutex;
  tcp::acceptor listener;  // guarded by mutex
  bool stopped = false;    // guarded by mutex
  bool accepting = false;  // guarded by mutex: an accept is started and has not come back
  // The thread that started the pending accept. A stop on that same thread (the engine and the
  // accept loop share one single-threaded context on the run time) cannot wait for the
  // accept's completion, which only that thread could run.
  std::thread::id accept_thread;  // guarded by mutex
  std::condition_variable accept_done;
  std::list<std::shared_ptr<ConnectionSlot>> live;  // guarded by mutex
  // Wakes the loop from its pause after a failed accept; a raise is remembered.
  Notification stop;

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // Starts one accept with the listener's lock held only while the operation is started.
  // The client's socket belongs to `home`, where its task will run.
  auto accept(const asio::any_io_executor& home) {
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(std::error_code, tcp::socket)>(
        [this, home](auto handler) {
          std::lock_guard lock(mutex);
          accepting = true;
          accept_thread = std::this_thread::get_id();
          listener.async_accept(home, std::move(handler));  // a closed listener fails at once
        },
        token);
  }

  void serve(asio::any_io_executor home, tcp::socket client, const std::shared_ptr<Connector>& connector,
             const std::shared_ptr<SharedOutbound>& outbound) {
    auto slot = std::make_shared<ConnectionSlot>(std::move(home));
    std::lock_guard lock(mutex);
    if (stopped) return;  // the client closes unserved
    const auto entry = live.insert(live.end(), slot);
    asio::co_spawn(slot->executor, serve_inbound_connection(std::move(client), connector, outbound),
                   asio::bind_cancellation_slot(
                       slot->signal.slot(), [self = shared_from_this(), entry, slot](std::exception_ptr) {
                         std::lock_guard done(self->mutex);
                         self->live.erase(entry);
                       }));
  }

  // The accept loop has its accept's result.
  void accept_returned() {
    {
      std::lock_guard lock(mutex);
      accepting = false;
    }
    accept_done.notify_all();
  }

  // Closes the listener and aborts every live connection; later calls do nothing.
  void shut_down() {
    std::unique_lock lock(mutex);
    if (stopped) return;
    stopped = true;
    std::error_code ignored;
#ifdef _WIN32
    listener.cancel(ignored);
    if (accept_thread != std::this_thread::get_id()) {
      accept_done.wait_for(lock, kAcceptCancelWait, [this] { return !accepting; });
    }
#else
    // The kernel can keep a closed listener's socket alive when its descriptor is closed while
    // an event loop thread is handling an event for it: it then stays in LISTEN with no
    // descriptor left, queueing connections nobody takes and holding the port until that event
    // loop ends (seen under parallel load). Shutting the socket down first ends the listening
    // at once, whatever still refers to it.
    if (listener.is_open()) ::shutdown(listener.native_handle(), SHUT_RDWR);
#endif
    listener.close(ignored);
    for (const auto& slot : live) {
      asio::post(slot->executor, [slot] { slot->signal.emit(asio::cancellation_type::terminal); });
    }
  }
};

namespace {

Task<void> run_inbound(std::shared_ptr<InboundState> state, std::shared_ptr<Connector> connector,
                       std::shared_ptr<SharedOutbound> outbound) {
  std::uint32_t consecutive = 0;
  SystemClock timer;  // the run time's own timer for the pause, not the engine's clock
  try {
    for (;;) {
      asio::any_io_executor home = state->place();
      auto [ec, client] = co_await state->accept(home);
      state->accept_returned();
      // stop() closes the listener itself, so a stop shows here as a failed accept.
      if (state->is_stopped()) break;
      if (!ec) {
        consecutive = 0;
        state->serve(std::move(home), std::move(client), connector, outbound);
        continue;
      }
      fmt::print(stderr, "inbound accept error (consecutive {}): {}\n", consecutive, ec.message());
      if (++consecutive >= kAcceptFailuresToEnd) break;
      if (co_await with_timeout(timer, kAcceptRetryPause, state->stop.wait())) break;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "inbound accept loop failed: {}\n", e.what());
  }
  state->shut_down();
}

}  // namespace

InboundHandle::InboundHandle(std::shared_ptr<SharedOutbound> outbound, std::shared_ptr<InboundState> state)
    : outbound_(std::move(outbound)), state_(std::move(state)) {}
InboundHandle::InboundHandle(InboundHandle&&) noexcept = default;
InboundHandle& InboundHandle::operator=(InboundHandle&&) noexcept = default;
InboundHandle::~InboundHandle() = default;

void InboundHandle::stop() && {
  if (state_) {
    state_->shut_down();
    state_->stop.notify_one();
  }
  state_.reset();
  outbound_.reset();
}

void InboundHandle::set_outbound(Outbound outbound) {
  if (outbound_) outbound_->set(std::move(outbound));
}

Outbound current_outbound(const SharedOutbound& shared) { return shared.current(); }

InboundHandle InboundProxy::start(tcp::acceptor listener, Outbound outbound, std::shared_ptr<Connector> connector,
                                  Placement place) {
  auto shared = std::make_shared<SharedOutbound>(std::move(outbound));
  auto state = std::make_shared<InboundState>(std::move(listener), std::move(place));
  asio::co_spawn(state->executor, run_inbound(state, std::move(connector), shared), [](std::exception_ptr) {});
  return InboundHandle(std::move(shared), std::move(state));
}

// A listener on 127.0.0.1 only. Address reuse lets a reconnect right after a disconnect bind
// while the old connections linger in TIME_WAIT. On Windows that option would let another
// program bind the same port beside ours and take our traffic (and a TIME_WAIT connection
// does not block the bind there anyway), so the listener takes the port exclusively instead.
std::optional<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                                     std::uint16_t port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor.set_option(exclusive_address_use(true), ec);
#else
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace qm
