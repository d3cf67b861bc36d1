#include "protocol/connector/transport_tls.hpp"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::transport {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

Task<std::expected<asio::ip::tcp::socket, ConnectError>> dial(std::string host, std::uint16_t port,
                                                             NameLookup& lookup) {
  auto executor = co_await asio::this_coro::executor;
  Endpoints endpoints;
  std::error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, port);
  } else {
    auto found = co_await lookup.lookup(std::move(host), port);
    if (!found) co_return std::unexpected(ConnectError::Unreachable);
    endpoints = std::move(*found);
  }
  asio::ip::tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  (void)endpoint;
  if (connect_error) co_return std::unexpected(ConnectError::Unreachable);
  // Set before the handshake: with Nagle's rule the kernel holds a small write while an
  // earlier one is unacknowledged, which costs a round trip (or a peer's delayed ACK) on every
  // flight that follows another, the first request behind the client Finished among them.
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return socket;
}

}  // namespace

Task<void> sleep_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(kNoThrow);
}

Task<std::expected<asio::ip::tcp::socket, ConnectError>> tcp_connect(const Outbound& outbound,
                                                                    NameLookup& lookup) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (dial(outbound.address, outbound.port, lookup) || sleep_for(kDialLimit));
  if (outcome.index() == 1) co_return std::unexpected(ConnectError::Unreachable);
  co_return std::get<0>(std::move(outcome));
}

std::string tls_server_name(const Outbound& outbound) {
  if (outbound.tls && outbound.tls->server_name && !outbound.tls->server_name->empty()) {
    return *outbound.tls->server_name;
  }
  return outbound.address;
}

ConnectError classify_tls_error(const tls::TlsError& error) {
  if (error.kind == tls::TlsError::Kind::Record && error.socket_error) {
    return ConnectError::Unreachable;
  }
  return ConnectError::Handshake;
}

Task<std::expected<tls::HandshakeResult, ConnectError>> tls_connect(const Outbound& outbound,
                                                                    NameLookup& lookup,
                                                                    tls::FinishedFlight finished) {
  using namespace asio::experimental::awaitable_operators;
  if (!outbound.tls) co_return std::unexpected(ConnectError::IncompleteConfig);
  const std::string server_name = tls_server_name(outbound);
  const tls::CertPolicy policy = outbound.tls->allow_insecure.value_or(false)
                                     ? tls::CertPolicy::insecure(server_name)
                                     : tls::CertPolicy::verify(server_name);
  auto socket = co_await tcp_connect(outbound, lookup);
  if (!socket) co_return std::unexpected(socket.error());
  const tls::ClientHelloTemplate hello_template = tls::chrome_template();
  auto outcome = co_await (
      tls::tls_handshake(std::move(*socket), hello_template, server_name, policy, finished) ||
      sleep_for(kHandshakeLimit));
  if (outcome.index() == 1) co_return std::unexpected(ConnectError::Handshake);
  auto result = std::get<0>(std::move(outcome));
  if (!result) co_return std::unexpected(classify_tls_error(result.error()));
  co_return std::move(*result);
}

}  // namespace qm::transport
