#pragma once
// The connector's XHTTP paths: the session settings of an outbound (options, request
// authority, the mode Auto stands for), the session opened over a TLS or REALITY stream, and
// VLESS on top of it.

#include <expected>
#include <memory>
#include <string_view>

#include "core/model/node.hpp"
#include "core/ports/ports.hpp"
#include "protocol/vless/vless_stream.hpp"
#include "protocol/xhttp/session.hpp"

namespace qm::transport {

// VLESS over an XHTTP session: the same stream as over TLS, Vision always off.
using VlessXhttpStream = VlessTlsStream;

// XhttpError::Session is a failed handshake; a refused `extra` or an empty path an
// incomplete configuration.
ConnectError xhttp_connect_error(const xhttp::XhttpError& error);

// The session for an outbound and the mode it runs in (never Auto).
struct XhttpSessionSettings {
  xhttp::XhttpSession session;
  XhttpMode mode = XhttpMode::StreamUp;
};

// Auto is stream-up over tls and stream-one over reality. The request authority falls back
// to `fallback_host`.
std::expected<XhttpSessionSettings, ConnectError> xhttp_session_settings(const Outbound& outbound,
                                                                         std::string_view fallback_host);

// The session over the TLS or REALITY stream, every request and status check of its mode
// done; the authority falls back to the node's own address.
Task<std::expected<std::unique_ptr<xhttp::XhttpStream>, ConnectError>> xhttp_open(
    const Outbound& outbound, std::unique_ptr<TunnelStream> stream);

// The session, then VLESS for the target with its request header pending.
Task<std::expected<std::unique_ptr<VlessXhttpStream>, ConnectError>> xhttp_vless_connect(
    const Outbound& outbound, const Target& target, std::unique_ptr<TunnelStream> stream);

}  // namespace qm::transport
