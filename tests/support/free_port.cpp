#include "support/free_port.hpp"

#include <mutex>
#include <random>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace qm::test {

std::uint16_t free_loopback_port() {
  // Below the usual ephemeral range (32768 and up), so that no outgoing connection of any
  // process takes the port as its source port while a test rebinds it. An even port is
  // claimed for this process by holding its odd neighbour until the process ends: another
  // test process that draws the same port finds the neighbour taken and draws again.
  static std::mutex mutex;
  static asio::io_context io;
  static std::vector<asio::ip::tcp::acceptor> claims;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> below_ephemeral(10000, 15999);
  const auto bound = [](asio::ip::tcp::acceptor& a, std::uint16_t port) {
    asio::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  };
  for (;;) {
    const auto port = static_cast<std::uint16_t>(below_ephemeral(pick) * 2);
    asio::ip::tcp::acceptor claim(io);
    if (!bound(claim, static_cast<std::uint16_t>(port + 1))) continue;
    asio::ip::tcp::acceptor probe(io);
    if (!bound(probe, port)) continue;
    claims.push_back(std::move(claim));
    return port;
  }
}

}  // namespace qm::test
