/*
 * Runs loopback TCP peers as coroutines on an io_context that a single thread drives, so the
 * sessions of one server interleave but do not run in parallel. An accept loop starts a detached
 * session for each client, and the scripted peers are session lambdas that share flags or a locked
 * list with the test's thread. The tunnel check runs on its caller's executor and steers such a
 * peer through its flags: accepted, silent, released, echoed. Socket reads and writes return their
 * errors as values, so a broken connection ends a session without an exception.
 */
#include "support/loopback_server.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace qm::test {
namespace {
using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

Task<void> accept_loop(tcp::acceptor& acceptor, LoopbackServer::Session& session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    // A failed accept ends the loop for good; no later client is served.
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}
}  // namespace

LoopbackServer::LoopbackServer(Session session)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // The endpoint asked for port 0, so the number exists only after the bind. It is set before the
  // thread starts and not changed later, so port() needs no lock.
  port_ = acceptor_.local_endpoint().port();
  // co_spawn gets the lambda itself, not the result of calling it, and so keeps its captures alive
  // while the loop refers to `s`.
  asio::co_spawn(io_, [this, s = std::move(session)]() mutable -> Task<void> {
    co_await accept_loop(acceptor_, s);
  }, asio::detached);
  // The loop is spawned first because run() returns at once when it finds no work.
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // stop() makes run() return without waiting for open sessions; the join keeps the thread from
  // touching members that are about to be destroyed.
  io_.stop();
  thread_.join();
}

Task<std::string> read_to_end(tcp::socket& socket) {
  std::array<char, 4096> buffer;
  std::string all;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    // End of stream arrives as an error too, so whatever came before it is returned.
    if (ec) co_return all;
    all.append(buffer.data(), n);
  }
}

Task<void> write_text(tcp::socket& socket, std::string_view text) {
  co_await asio::async_write(socket, asio::buffer(text), kAsTuple);
}

namespace {
Task<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(kAsTuple);
}
}  // namespace

// server_ is the last member, so both flags exist before its thread can touch them and outlive
// that thread.
HeldGreeting::HeldGreeting()
    : server_([this](tcp::socket socket) -> Task<void> {
        accepted_.store(true);
        while (!released_.load()) co_await pause(std::chrono::milliseconds(5));
        co_await write_text(socket, "220 ready\r\n");
        std::string got = co_await read_to_end(socket);
        co_await write_text(socket, "250 " + got);
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }) {}

namespace {
// The relay may run the wait on another thread of the run time than the test's own steps.
struct WaitOutcome {
  std::atomic<bool> finished{false};
  IoResult<void> result;
};

Task<void> wait_readable_into(TunnelStream& stream, std::shared_ptr<WaitOutcome> outcome) {
  outcome->result = co_await stream.wait_readable();
  // Stored after the result: whoever sees `finished` as true may read `result` without a lock.
  outcome->finished.store(true);
}
}  // namespace

// Failures come back as text in place of the data. With the echo, a good run returns "220
// ready\r\n250 QUIT\r\n".
Task<std::string> greeting_after_idle_wait(TunnelStream& stream, HeldGreeting& destination, bool then_echo) {
  // Shared, because an early return below can leave the wait still running and writing its
  // outcome.
  auto done = std::make_shared<WaitOutcome>();
  asio::co_spawn(co_await asio::this_coro::executor, wait_readable_into(stream, done), asio::detached);
  // The header goes out alone after its wait; the destination accepts once the node has it.
  for (int i = 0; i < 2000 && !destination.accepted() && !done->finished; ++i) co_await pause(std::chrono::milliseconds(5));
  if (done->finished) co_return "the wait completed before the destination said anything";
  if (!destination.accepted()) co_return "the request header never reached the node";
  // Whatever else the node sends meanwhile (session tickets, the response header, HTTP/2
  // frames) must not end the wait.
  co_await pause(std::chrono::milliseconds(300));
  if (done->finished) co_return "the wait completed while the destination was silent";
  destination.release();
  // 2000 rounds of 5 ms give the wait about ten seconds.
  for (int i = 0; i < 2000 && !done->finished; ++i) co_await pause(std::chrono::milliseconds(5));
  if (!done->finished) co_return "the wait did not complete after the greeting";
  if (!done->result) co_return "the wait failed: " + done->result.error().text;

  std::string out;
  std::array<std::uint8_t, 256> buffer{};
  auto n = co_await stream.read(buffer);
  if (!n || *n == 0) co_return "no greeting after the wait";
  out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  if (!then_echo) co_return out;
  const std::string quit = "QUIT\r\n";
  if (!co_await stream.write(std::span(reinterpret_cast<const std::uint8_t*>(quit.data()), quit.size()))) {
    co_return "write failed";
  }
  if (!co_await stream.shutdown()) co_return "shutdown failed";
  for (;;) {
    if (!co_await stream.wait_readable()) break;
    auto m = co_await stream.read(buffer);
    if (!m || *m == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *m);
  }
  co_return out;
}

Task<void> echo_session(tcp::socket socket) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    if (ec) break;
    // The write completes before the next read reuses the buffer.
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kAsTuple);
    if (wec) co_return;
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

HttpOrigin::HttpOrigin()
    : server_([this](tcp::socket socket) -> Task<void> {
        std::string head;
        std::array<char, 4096> buffer;
        // The whole head is searched each time, since the blank line may be split between two
        // reads.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
          if (ec) co_return;
          head.append(buffer.data(), n);
        }
        {
          // The lock is released before the next co_await, and the head is stored before the
          // answer, so a client holding the answer finds its request in heads().
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      }) {}

std::vector<std::string> HttpOrigin::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

}  // namespace qm::test
