#include "protocol/connector/transport_xhttp.hpp"

#include <asio/this_coro.hpp>

#include "protocol/connector/transport_connector.hpp"
#include "protocol/xhttp/options.hpp"
#include "protocol/xhttp/request.hpp"

namespace qm::transport {

ConnectError xhttp_connect_error(const xhttp::XhttpError& error) {
  return error.kind == xhttp::XhttpError::Kind::Session ? ConnectError::Handshake : ConnectError::IncompleteConfig;
}

std::expected<XhttpSessionSettings, ConnectError> xhttp_session_settings(const Outbound& outbound,
                                                                         std::string_view fallback_host) {
  if (!outbound.xhttp) return std::unexpected(ConnectError::IncompleteConfig);
  auto options = xhttp::parse_xhttp_options(*outbound.xhttp);
  if (!options) return std::unexpected(xhttp_connect_error(options.error()));
  std::string_view server_name;
  if (outbound.security == Security::Reality) {
    if (outbound.reality) server_name = outbound.reality->server_name;
  } else if (outbound.tls && outbound.tls->server_name) {
    server_name = *outbound.tls->server_name;
  }
  XhttpMode mode = options->mode;
  if (mode == XhttpMode::Auto) {
    mode = outbound.security == Security::Reality ? XhttpMode::StreamOne : XhttpMode::StreamUp;
  }
  auto session = xhttp::new_xhttp_session(std::move(*options), server_name, fallback_host);
  if (!session) return std::unexpected(xhttp_connect_error(session.error()));
  return XhttpSessionSettings{std::move(*session), mode};
}

Task<std::expected<std::unique_ptr<xhttp::XhttpStream>, ConnectError>> xhttp_open(
    const Outbound& outbound, std::unique_ptr<TunnelStream> stream) {
  // The node's own address, on connect as on probe: never the destination the local client
  // asked for. The request authority carries no port.
  auto settings = xhttp_session_settings(outbound, outbound.address);
  if (!settings) co_return std::unexpected(settings.error());
  auto session = co_await xhttp::xhttp_connect(std::move(settings->session), settings->mode, std::move(stream));
  if (!session) co_return std::unexpected(xhttp_connect_error(session.error()));
  co_return std::move(*session);
}

Task<std::expected<std::unique_ptr<VlessXhttpStream>, ConnectError>> xhttp_vless_connect(
    const Outbound& outbound, const Target& target, std::unique_ptr<TunnelStream> stream) {
  auto session = co_await xhttp_open(outbound, std::move(stream));
  if (!session) co_return std::unexpected(session.error());
  auto request = vless_request(outbound, target);
  if (!request) co_return std::unexpected(request.error());
  const auto executor = co_await asio::this_coro::executor;
  co_return std::make_unique<VlessXhttpStream>(std::move(*session), executor, std::move(request->header),
                                               request->uuid, false);
}

}  // namespace qm::transport
