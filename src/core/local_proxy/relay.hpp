#pragma once
// The copy both ways between a local client and its tunnel, once the tunnel stands.

#include <cstdint>
#include <span>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"

namespace qm {

// Copies both ways until both directions have ended; an error on either side ends both.
// Both directions run as sub-tasks on the connection's own executor (one thread's context, or
// a strand), so the socket and the tunnel stream see at most one read and one write at a
// time, never from two threads at once.
Task<void> relay(asio::ip::tcp::socket& client, TunnelStream& tunnel);

// Every byte into the tunnel, then a flush; false when the tunnel failed.
Task<bool> write_tunnel(TunnelStream& tunnel, std::span<const std::uint8_t> data);

}  // namespace qm
