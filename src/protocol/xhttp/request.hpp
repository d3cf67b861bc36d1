#pragma once
// The per-connection values of an XHTTP tunnel (request authority, session id) and the URLs
// and request heads of its three modes.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/xhttp/options.hpp"

namespace qm::xhttp {

struct XhttpSession {
  XhttpOptions options;
  std::string authority;
  std::string session_id;
};

// One HTTP/2 request head: the pseudo-header fields, then the header fields in sending order
// (names in lower case).
struct XhttpRequestHead {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
};

// host when non-empty, else the server name when non-empty, else the fallback; an IPv6
// literal goes in brackets. Never a port.
std::string request_authority(const std::optional<std::string>& host, std::string_view server_name,
                              std::string_view fallback_host);
// A version 4 UUID in its 8-4-4-4-12 lower-case form (the version and variant bits are set).
std::string session_id_text(std::array<std::uint8_t, 16> bytes);
// The path cut at its first '?', with a leading and a trailing '/'.
std::string base_path(std::string_view path);
// The query the path carried (with "&"), then "x_padding=" and count 'X's.
std::string padding_query(std::string_view path, std::uint32_t count);

// "https://{authority}{path part}?{padding query}".
std::string request_url(const XhttpSession& session, std::string_view path_part);
// The URL of the download GET and of the stream-up POST: base path + session id.
std::string session_url(const XhttpSession& session);
// The URL of packet-up POST number n.
std::string packet_url(const XhttpSession& session, std::uint64_t sequence);
// The URL of the stream-one POST: base path alone.
std::string stream_one_url(const XhttpSession& session);

// A fresh session id for every session.
std::expected<XhttpSession, XhttpError> new_xhttp_session(XhttpOptions options,
                                                          std::string_view server_name,
                                                          std::string_view fallback_host);

// The head of one request ("GET" or "POST"): referer with a padding length drawn anew for
// each request, the extra headers, and on POST the gRPC content-type unless turned off.
std::expected<XhttpRequestHead, XhttpError> build_xhttp_request(const XhttpSession& session,
                                                                std::string_view method,
                                                                std::string_view url);

}  // namespace qm::xhttp
