#pragma once
// The text of the registry's ProxyServer value, "host:port", read and written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct ProxyServer {
  std::string host;  // an IP address in its standard form (IPv6 without brackets) or a name
  std::uint16_t port = 0;
  bool operator==(const ProxyServer&) const = default;
};

// Accepts an IPv4 address, an IPv6 address in square brackets or a host name, then ":"
// and a decimal port from 0 to 65535. Per-protocol lists ("http=...;https=...") and
// anything else give nothing.
std::optional<ProxyServer> parse_proxy_server(std::string_view text);

// "{host}:{port}"; an IPv6 address goes in square brackets so that it reads back.
std::string format_proxy_server(std::string_view host, std::uint16_t port);

}  // namespace qm::platform
