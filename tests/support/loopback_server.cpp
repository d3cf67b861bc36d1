#include "support/loopback_server.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}
}  // namespace

LoopbackServer::LoopbackServer(Session session)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, [this, s = std::move(session)]() mutable -> Task<void> {
    co_await accept_loop(acceptor_, s);
  }, asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  io_.stop();
  thread_.join();
}

Task<std::string> read_to_end(tcp::socket& socket) {
  std::array<char, 4096> buffer;
  std::string all;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    if (ec) co_return all;
    all.append(buffer.data(), n);
  }
}

Task<void> write_text(tcp::socket& socket, std::string_view text) {
  co_await asio::async_write(socket, asio::buffer(text), kAsTuple);
}

Task<void> echo_session(tcp::socket socket) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    if (ec) break;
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
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
          if (ec) co_return;
          head.append(buffer.data(), n);
        }
        {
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
