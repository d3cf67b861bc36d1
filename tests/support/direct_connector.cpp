#include "support/direct_connector.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include <asio/this_coro.hpp>

#include "core/run/socket_io.hpp"
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace qm::test {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

IoError io_error(const std::error_code& ec) { return IoError{ec, ec.message()}; }

std::optional<tcp::endpoint> loopback_endpoint(const std::string& host, std::uint16_t port) {
  if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return tcp::endpoint(address, port);
}

Task<std::expected<tcp::socket, ConnectError>> dial(const std::string& host, std::uint16_t port) {
  const auto endpoint = loopback_endpoint(host, port);
  if (!endpoint) co_return std::unexpected(ConnectError::Unreachable);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(*endpoint, kAsTuple);
  if (ec) co_return std::unexpected(ConnectError::Unreachable);
  // The outcome of setting this option is not checked, so it can't fail the dial.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace

Task<IoResult<std::size_t>> SocketStream::read(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await read_some_now(socket_, buffer);
  // The peer's orderly end becomes a successful read of zero bytes, not an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

Task<IoResult<std::size_t>> SocketStream::write(std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await write_some_now(socket_, data);
  if (ec) co_return std::unexpected(io_error(ec));
  // The count goes back as it is; nothing here loops to send a remainder.
  co_return n;
}

Task<IoResult<void>> SocketStream::wait_readable() {
  std::error_code ec;
  // Bytes already received skip the wait. The qm:: prefix is needed because this member hides the
  // free function.
  if (socket_.available(ec) == 0 && !ec) ec = co_await qm::wait_readable(socket_);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return IoResult<void>{};
}

Task<IoResult<void>> SocketStream::flush() { co_return IoResult<void>{}; }

Task<IoResult<void>> SocketStream::shutdown() {
  std::error_code ec;
  // Closes just the sending half, so reads can go on.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return IoResult<void>{};
}

Task<std::expected<Tunnel, ConnectError>> DirectConnector::connect(const Outbound&, const Target& target) {
  auto socket = co_await dial(target.host, target.port);
  if (!socket) co_return std::unexpected(socket.error());
  co_return Tunnel{Tunnel::Kind::Tls, std::make_unique<SocketStream>(std::move(*socket))};
}

Task<std::expected<Duration, ConnectError>> DirectConnector::probe(const Outbound& outbound) {
  const auto start = std::chrono::steady_clock::now();
  auto socket = co_await dial(outbound.address, outbound.port);
  if (!socket) co_return std::unexpected(socket.error());
  co_return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

}  // namespace qm::test
