#pragma once
// The connector's REALITY path: the TCP dial and the REALITY handshake to a node under the
// same limits as the TLS path, and the node key it needs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/node.hpp"
#include "core/ports/ports.hpp"
#include "protocol/connector/name_lookup.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/tls/handshake.hpp"

namespace qm::transport {

// Every Unicode white-space character removed (invalid UTF-8 is kept as it is).
std::string strip_white_space(std::string_view text);
// 64 hexadecimal digits of either case once white space is gone: the node's X25519 key.
std::optional<tls::X25519Key> parse_public_key(std::string_view text);

// Dials the node and runs the REALITY handshake under 10 seconds counted from the moment the
// TCP connection stands.
Task<std::expected<tls::HandshakeResult, ConnectError>> reality_connect(
    const Outbound& outbound, NameLookup& lookup = NameLookup::system(),
    tls::FinishedFlight finished = tls::FinishedFlight::Alone);

}  // namespace qm::transport
