#pragma once
// One client of the local proxy: SOCKS5 (the CONNECT subset of RFC 1928, no authentication)
// or HTTP (CONNECT, or an absolute-form request rewritten to origin form), then a relay
// between the client and a tunnel through the node.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/engine/inbound.hpp"
#include "core/ports.hpp"

namespace qm {

// How long a dial through the node may take before the client gets its failure reply.
inline constexpr Duration kInboundDialLimit = std::chrono::seconds(15);

// Serves the client until it or the tunnel ends; every failure ends in a reply or a silent
// close, nothing is thrown or reported. A terminal cancellation of the task closes the client
// and the tunnel without a reply. The dial limit is a parameter so tests need not wait 15 s.
Task<void> serve_inbound_connection(asio::ip::tcp::socket client, std::shared_ptr<Connector> connector,
                                    std::shared_ptr<SharedOutbound> outbound,
                                    Duration dial_limit = kInboundDialLimit);

// The method is CONNECT in any ASCII case.
bool is_connect_method(std::string_view method) noexcept;

// "host:port" of a CONNECT request. A bracketed IPv6 host comes back without its brackets;
// an empty host, a missing port or a port outside 0..65535 fails.
std::optional<Target> parse_connect_target(std::string_view target);

struct AbsoluteHttpUri {
  Target target;
  std::string_view path;  // from the first '/' on, query included; "/" when there is none
  bool operator==(const AbsoluteHttpUri&) const = default;
};

// "http://authority[/path]", the scheme in lower case exactly; the port defaults to 80.
std::optional<AbsoluteHttpUri> parse_absolute_http_uri(std::string_view target);

// The raw bytes after the request line of a forwarded request (headers, blank line, any body
// bytes read with them), with every Connection and Proxy-Connection header dropped and
// "Connection: close" put first: the rewritten connection carries this one request only, so
// a later request for another site can never ride the tunnel opened for this one. Bytes are
// copied as they are; nothing is decoded.
std::string ensure_connection_close(std::string_view block);

}  // namespace qm
