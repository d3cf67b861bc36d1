#pragma once
// The connector's TLS path: the TCP dial and our own TLS 1.3 handshake to a node, with their
// time limits, and how TLS failures become the one-byte ConnectError.

#include <chrono>
#include <expected>
#include <string>

#include <asio/ip/tcp.hpp>

#include "core/model/node.hpp"
#include "core/ports/ports.hpp"
#include "protocol/connector/name_lookup.hpp"
#include "protocol/tls/error.hpp"
#include "protocol/tls/handshake.hpp"

namespace qm::transport {

inline constexpr std::chrono::seconds kDialLimit{5};
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// Completes once the duration has passed, or at once when cancelled: the losing side of a
// time limit raced with `||`.
Task<void> sleep_for(std::chrono::steady_clock::duration limit);

// Resolves "address:port" and connects to the addresses in turn, all within 5 seconds;
// any failure is ConnectError::Unreachable. An IP literal is used as it is; a name is looked
// up on the lookup pool, so a stalled lookup costs this dial its limit and no other dial
// anything.
Task<std::expected<asio::ip::tcp::socket, ConnectError>> tcp_connect(
    const Outbound& outbound, NameLookup& lookup = NameLookup::system());

// The TLS server name: TlsSettings.server_name when present and non-empty, else the address.
std::string tls_server_name(const Outbound& outbound);

// A socket error during the handshake (the record layer's socket_error flag) means the node
// could not be reached; every other failure is a failed handshake.
ConnectError classify_tls_error(const tls::TlsError& error);

// Dials the node and runs the TLS 1.3 handshake with the chrome template under 10 seconds
// counted from the moment the TCP connection stands.
Task<std::expected<tls::HandshakeResult, ConnectError>> tls_connect(
    const Outbound& outbound, NameLookup& lookup = NameLookup::system(),
    tls::FinishedFlight finished = tls::FinishedFlight::Alone);

}  // namespace qm::transport
