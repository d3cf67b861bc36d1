#include "protocol/connector/transport_connector.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>

#include "core/model/language.hpp"
#include "core/model/utf8.hpp"
#include "protocol/connector/transport_xhttp.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/xhttp/options.hpp"

namespace qm::transport {
namespace {

std::expected<void, ConnectError> check_security(const Outbound& outbound) {
  switch (outbound.security) {
    case Security::Reality: {
      const auto& r = outbound.reality;
      if (!r || r->public_key.empty() || r->short_id.empty() || r->server_name.empty()) {
        return std::unexpected(ConnectError::IncompleteConfig);
      }
      return {};
    }
    case Security::Tls:
      if (!outbound.tls || tls_server_name(outbound).empty()) {
        return std::unexpected(ConnectError::IncompleteConfig);
      }
      return {};
  }
  return std::unexpected(ConnectError::IncompleteConfig);
}

// Vision is refused over XHTTP, and the settings must pass the options parser (the `extra`
// object and a non-empty path), all before any socket is opened.
std::expected<void, ConnectError> check_xhttp(const Outbound& outbound) {
  if (outbound.flow == vless::kVisionFlowName || !outbound.xhttp) return std::unexpected(ConnectError::IncompleteConfig);
  if (!xhttp::parse_xhttp_options(*outbound.xhttp)) return std::unexpected(ConnectError::IncompleteConfig);
  return {};
}

}  // namespace

std::expected<void, ConnectError> check_outbound(const Outbound& outbound) {
  if (!vless::parse_uuid(outbound.id)) return std::unexpected(ConnectError::IncompleteConfig);
  if (outbound.network == Network::Xhttp) {
    if (auto r = check_xhttp(outbound); !r) return r;
  }
  return check_security(outbound);
}

std::optional<vless::VlessAddress> vless_address(std::string_view host) {
  // inet_pton is strict on every system: Asio's parser on Windows goes through
  // WSAStringToAddress, which takes "1.2.3" for an IPv4 address and fails on "::1" until
  // Winsock has been started.
  const std::string text(host);
  if (host.size() <= 15) {
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return vless::VlessAddress{vless::VlessAddress::Ipv4{v4}};
  }
  // A scope id ("%eth0") has no place in the request: such a host is sent as a name.
  if (host.find('%') == std::string_view::npos) {
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return vless::VlessAddress{vless::VlessAddress::Ipv6{v6}};
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  return vless::VlessAddress{vless::VlessAddress::Domain{std::string(host)}};
}

std::expected<VlessRequest, ConnectError> vless_request(const Outbound& outbound, const Target& target) {
  const auto uuid = vless::parse_uuid(outbound.id);
  if (!uuid) return std::unexpected(ConnectError::IncompleteConfig);
  const auto address = vless_address(target.host);
  if (!address) return std::unexpected(ConnectError::IncompleteConfig);
  auto header = vless::vless_request_header(*uuid, vless::kCommandTcp, *address, target.port, outbound.flow);
  if (!header) return std::unexpected(ConnectError::IncompleteConfig);
  return VlessRequest{std::move(*header), *uuid, outbound.flow == vless::kVisionFlowName};
}

std::expected<std::unique_ptr<VlessTlsStream>, ConnectError> vless_wrap(
    const Outbound& outbound, const Target& target, std::unique_ptr<tls::TlsStream> stream) {
  auto request = vless_request(outbound, target);
  if (!request) return std::unexpected(request.error());
  return std::make_unique<VlessTlsStream>(std::move(stream), std::move(request->header), request->uuid,
                                          request->vision);
}

Task<std::expected<tls::HandshakeResult, ConnectError>> TransportConnector::secure_connect(
    const Outbound& outbound, tls::FinishedFlight finished) {
  switch (outbound.security) {
    case Security::Tls: co_return co_await tls_connect(outbound, lookup(), finished);
    case Security::Reality: co_return co_await reality_connect(outbound, lookup(), finished);
  }
  co_return std::unexpected(ConnectError::IncompleteConfig);
}

Task<std::expected<Tunnel, ConnectError>> TransportConnector::connect(const Outbound& outbound,
                                                                      const Target& target) {
  if (auto accepted = check_outbound(outbound); !accepted) co_return std::unexpected(accepted.error());
  // Over tcp the VLESS stream writes before it ever waits to read (a read sends the request
  // header alone when no write has come), so the client Finished can wait for the first write
  // and leave with the request header and the first payload in one socket write.
  const auto finished =
      outbound.network == Network::Tcp ? tls::FinishedFlight::WithFirstWrite : tls::FinishedFlight::Alone;
  auto secured = co_await secure_connect(outbound, finished);
  if (!secured) co_return std::unexpected(secured.error());
  if (outbound.network == Network::Xhttp) {
    auto tunnel = co_await xhttp_vless_connect(outbound, target, std::move(secured->stream));
    if (!tunnel) co_return std::unexpected(tunnel.error());
    co_return Tunnel{Tunnel::Kind::Xhttp, std::move(*tunnel)};
  }
  auto stream = vless_wrap(outbound, target, std::move(secured->stream));
  if (!stream) co_return std::unexpected(stream.error());
  co_return Tunnel{outbound.security == Security::Reality ? Tunnel::Kind::Reality : Tunnel::Kind::Tls,
                   std::move(*stream)};
}

Task<std::expected<Duration, ConnectError>> TransportConnector::probe(const Outbound& outbound) {
  if (auto accepted = check_outbound(outbound); !accepted) co_return std::unexpected(accepted.error());
  const auto start = std::chrono::steady_clock::now();
  // The handshake is whole, the client Finished sent, before the time is taken.
  auto secured = co_await secure_connect(outbound, tls::FinishedFlight::Alone);
  if (!secured) co_return std::unexpected(secured.error());
  if (outbound.security == Security::Reality && !secured->reality_verified) {
    co_return std::unexpected(ConnectError::Handshake);
  }
  if (outbound.network == Network::Xhttp) {
    // The session opening counts too: every request and status check of the mode.
    if (auto opened = co_await xhttp_open(outbound, std::move(secured->stream)); !opened) {
      co_return std::unexpected(opened.error());
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The stream (or session) is dropped here, which closes it; no VLESS byte was sent.
  co_return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(took));
}

std::expected<void, ConnectError> TransportConnector::validate(const Outbound& outbound) {
  return check_outbound(outbound);
}

}  // namespace qm::transport
