#pragma once
// The HTTP side of the local proxy: CONNECT, or an absolute-form request rewritten to origin
// form and sent up the tunnel.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/local_proxy/connection.hpp"

namespace qm {

// Serves a client whose first byte was not SOCKS5's, from its request head to the end of its relay.
Task<void> serve_http(asio::ip::tcp::socket& client, std::unique_ptr<ClientPrelude> in, Connector& connector,
                      const SharedOutbound& outbound, Duration dial_limit);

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
