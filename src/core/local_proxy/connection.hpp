#pragma once
// One client of the local proxy: its first byte tells SOCKS5 (socks5.hpp) from HTTP
// (http_proxy.hpp); either dials the node and then relays (relay.hpp). The pieces both
// protocols share live here.

#include <chrono>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/local_proxy/listener.hpp"
#include "core/ports/ports.hpp"

namespace qm {

// How long a dial through the node may take before the client gets its failure reply.
inline constexpr Duration kInboundDialLimit = std::chrono::seconds(15);

// Serves the client until it or the tunnel ends; every failure ends in a reply or a silent
// close, nothing is thrown or reported. A terminal cancellation of the task closes the client
// and the tunnel without a reply. The dial limit is a parameter so tests need not wait 15 s.
Task<void> serve_inbound_connection(asio::ip::tcp::socket client, std::shared_ptr<Connector> connector,
                                    std::shared_ptr<SharedOutbound> outbound,
                                    Duration dial_limit = kInboundDialLimit);

// The bytes a client sends before its tunnel exists, read in as few reads as they arrive
// in: a client that sends its SOCKS5 greeting and request together is served from one read.
// What is left after the request belongs to the tunnel. It lives on the heap and is dropped
// before the relay starts, so a held connection keeps none of it.
class ClientPrelude {
 public:
  // The longest SOCKS5 greeting (2 + 255) and request (4 + 1 + 255 + 2) fit together.
  static constexpr std::size_t kCapacity = 1024;

  std::span<const std::uint8_t> pending() const { return {bytes_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += std::min(n, end_ - begin_); }

  // Reads until at least `count` bytes are pending; false when the client ends or fails
  // first. Consumed and pending bytes together never pass one greeting and one request, so
  // the room behind them always suffices.
  Task<bool> need(asio::ip::tcp::socket& client, std::size_t count);

 private:
  std::array<std::uint8_t, kCapacity> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};


struct DialFailure {
  bool timed_out = false;
  ConnectError error = ConnectError::Unreachable;  // when not timed out
};

// A tunnel to the target through the current outbound, within the limit.
Task<std::expected<std::unique_ptr<TunnelStream>, DialFailure>> dial(Connector& connector,
                                                                     const SharedOutbound& shared,
                                                                     Target target, Duration limit);

// Every byte to the client; false when the client is gone.
Task<bool> write_client(asio::ip::tcp::socket& client, std::span<const std::uint8_t> data);

}  // namespace qm
