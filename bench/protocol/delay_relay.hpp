#pragma once
// A loopback TCP relay that stands in for a long path (this kernel has no netem): every
// chunk read from one side is written to the other side half a round trip after it arrived,
// in each direction.
//
// What a real path keeps in flight is bounded by the sender's window; a relay that took any
// amount off its TCP connections would remove that bound and no window would ever matter.
// The window covers the round trip (the bytes on their way out and those whose
// acknowledgement is on its way back), so each direction's delay line, the outbound half,
// holds at most half of kPathWindow, and the relay stops reading that side while it is
// full: one TCP connection then moves at most kPathWindow per round trip. 4 MiB is the
// default ceiling of a Linux sender's send buffer (net.ipv4.tcp_wmem), where
// unacknowledged bytes wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/ports/ports.hpp"

namespace qm::bench {

inline constexpr std::size_t kPathWindow = 4u << 20;

class DelayRelay {
 public:
  // Listens on 127.0.0.1 (a free port) and relays each connection to 127.0.0.1:target.
  DelayRelay(asio::io_context& io, std::uint16_t target, std::chrono::milliseconds round_trip)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), target_(target), one_way_(round_trip / 2) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

  // A wake-up for one waiting task: a timer that never expires, cancelled to notify.
  struct Wake {
    explicit Wake(const asio::any_io_executor& ex) : timer(ex) { timer.expires_at(Clock::time_point::max()); }
    void notify() { timer.cancel(); }
    Task<void> wait() { (void)co_await timer.async_wait(kNoThrow); }
    asio::steady_timer timer;
  };

  // One direction: chunks with the moment each may leave.
  struct Line {
    explicit Line(const asio::any_io_executor& ex) : data(ex), room(ex) {}
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> chunks;
    std::size_t held = 0;
    bool ended = false;
    Wake data;  // a chunk arrived, or the side ended
    Wake room;  // the line has room again
  };

  struct Connection {
    Connection(asio::ip::tcp::socket c, asio::ip::tcp::socket u)
        : client(std::move(c)), upstream(std::move(u)), up(client.get_executor()), down(client.get_executor()) {}
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket upstream;
    Line up;
    Line down;
    void close() {
      std::error_code ignored;
      client.close(ignored);
      upstream.close(ignored);
      for (Line* line : {&up, &down}) {
        line->ended = true;
        line->data.notify();
        line->room.notify();
      }
    }
  };

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), relay(std::move(client)), asio::detached);
    }
  }

  Task<void> relay(asio::ip::tcp::socket client) {
    asio::ip::tcp::socket upstream(client.get_executor());
    auto [ec] = co_await upstream.async_connect({asio::ip::address_v4::loopback(), target_}, kNoThrow);
    if (ec) co_return;
    client.set_option(asio::ip::tcp::no_delay(true));
    upstream.set_option(asio::ip::tcp::no_delay(true));
    auto c = std::make_shared<Connection>(std::move(client), std::move(upstream));
    const auto ex = c->client.get_executor();
    asio::co_spawn(ex, take(c, c->client, c->up), asio::detached);
    asio::co_spawn(ex, give(c, c->upstream, c->up), asio::detached);
    asio::co_spawn(ex, take(c, c->upstream, c->down), asio::detached);
    asio::co_spawn(ex, give(c, c->client, c->down), asio::detached);
  }

  // Reads one side into the line while it has room. Each task holds the connection.
  Task<void> take(std::shared_ptr<Connection> /*hold*/, asio::ip::tcp::socket& from, Line& line) {
    while (!line.ended) {
      if (line.held >= kPathWindow / 2) {
        co_await line.room.wait();
        continue;
      }
      std::vector<std::uint8_t> chunk(64 * 1024);
      auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kNoThrow);
      if (n > 0) {
        chunk.resize(n);
        line.held += n;
        line.chunks.emplace_back(Clock::now() + one_way_, std::move(chunk));
      }
      if (ec) line.ended = true;
      line.data.notify();
    }
  }

  // Writes each chunk to the other side once its time has come; the side's end follows the
  // last one.
  Task<void> give(std::shared_ptr<Connection> c, asio::ip::tcp::socket& to, Line& line) {
    asio::steady_timer due(to.get_executor());
    for (;;) {
      if (line.chunks.empty()) {
        if (line.ended) break;
        co_await line.data.wait();
        continue;
      }
      due.expires_at(line.chunks.front().first);
      (void)co_await due.async_wait(kNoThrow);
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(line.chunks.front().second), kNoThrow);
      if (ec) {
        c->close();
        co_return;
      }
      line.held -= n;
      line.chunks.pop_front();
      line.room.notify();
    }
    std::error_code ignored;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::chrono::milliseconds one_way_;
};

}  // namespace qm::bench
