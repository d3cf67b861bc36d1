#pragma once
// A Connector without a node: it dials the Target itself over TCP and hands the socket back
// as the tunnel stream. Only loopback destinations are dialled ("localhost" counts as
// 127.0.0.1); anything else fails as unreachable, so no test traffic leaves the machine.

#include <expected>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"

namespace qm::test {

// A plain TCP socket as a TunnelStream. Its operations run on whatever executor awaits them
// and give way to cancellation like the socket's own.
class SocketStream final : public TunnelStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  Task<IoResult<void>> flush() override;
  Task<IoResult<void>> shutdown() override;
  Task<IoResult<void>> wait_readable() override;
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class DirectConnector final : public Connector {
 public:
  Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound, const Target& target) override;
  // Times a TCP connect to the outbound's own address.
  Task<std::expected<Duration, ConnectError>> probe(const Outbound& outbound) override;
  std::expected<void, ConnectError> validate(const Outbound&) override { return {}; }
};

}  // namespace qm::test
