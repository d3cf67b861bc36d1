#pragma once
// The SOCKS5 side of the local proxy: the CONNECT subset of RFC 1928, no authentication.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/ip/tcp.hpp>

#include "core/local_proxy/connection.hpp"

namespace qm {

inline constexpr std::uint8_t kSocksVersion = 5;

// The size of the greeting at the front of the client's bytes (RFC 1928, 3: version, method
// count, methods), or none while it is incomplete. The methods are not looked at.
std::optional<std::size_t> socks_greeting_size(std::span<const std::uint8_t> bytes);

// Why a request is refused, in the order its fields are judged.
enum class SocksRefusal : std::uint8_t {
  Version,      // not 5: closed without a reply
  Command,      // not CONNECT: "command not supported", the rest unread
  AddressType,  // not 1, 3 or 4: "address type not supported", before any address byte
  Name,         // a domain name that is not UTF-8: closed without a reply
};

struct SocksConnect {
  Target target;     // IPv4 dotted, IPv6 in RFC 5952 text without brackets, or the name
  std::size_t size;  // the request's bytes; those after it belong to the tunnel
  bool operator==(const SocksConnect&) const = default;
};

// The CONNECT request at the front of the bytes left after the greeting (RFC 1928, 4 and 5),
// none while it is incomplete, or its refusal as soon as the field that decides it is here.
std::expected<std::optional<SocksConnect>, SocksRefusal> parse_socks_request(std::span<const std::uint8_t> bytes);

// Serves a client whose first byte was kSocksVersion, from the greeting to the end of its relay.
Task<void> serve_socks5(asio::ip::tcp::socket& client, std::unique_ptr<ClientPrelude> in, Connector& connector,
                        const SharedOutbound& outbound, Duration dial_limit);

}  // namespace qm
