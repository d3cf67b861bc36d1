#pragma once
// The SOCKS5 side of the local proxy: the CONNECT subset of RFC 1928, no authentication.

#include <cstdint>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "core/local_proxy/connection.hpp"

namespace qm {

inline constexpr std::uint8_t kSocksVersion = 5;

// Serves a client whose first byte was kSocksVersion, from the greeting to the end of its relay.
Task<void> serve_socks5(asio::ip::tcp::socket& client, std::unique_ptr<ClientPrelude> in, Connector& connector,
                        const SharedOutbound& outbound, Duration dial_limit);

}  // namespace qm
