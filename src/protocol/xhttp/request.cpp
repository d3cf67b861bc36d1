#include "protocol/xhttp/request.hpp"

#include <system_error>

#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "core/model/ascii.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/vless/random.hpp"

namespace qm::xhttp {

namespace {


bool is_ipv6_literal(std::string_view text) {
  std::error_code ec;
  (void)asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// RFC 9110, 5.6.2: a field name is a token.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reported as a Session error, the kind used for whatever goes wrong once the options have been
// accepted.
std::unexpected<XhttpError> build_failure(std::string_view why) {
  return std::unexpected(XhttpError::session(fmt::format("请求构造失败: {}", why)));
}

// Splits "https://authority/path?query" into the head's pseudo-header fields.
std::expected<void, XhttpError> split_url(std::string_view url, XhttpRequestHead& head) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return build_failure("URL 缺少协议");
  head.scheme = std::string(url.substr(0, scheme_end));
  const auto rest = url.substr(scheme_end + 3);
  // The first '/' after the scheme divides the rest: "host/up/?a=1" gives the authority "host" and
  // the path "/up/?a=1", query included.
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return build_failure("URL 缺少路径");
  if (path_start == 0) return build_failure("URL 缺少主机");
  head.authority = std::string(rest.substr(0, path_start));
  head.path = std::string(rest.substr(path_start));
  // The option parser copies path and host without looking at their characters, so this is where a
  // space, CR or LF in either is stopped before it reaches a pseudo-header field.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return build_failure("URL 含有非法字符");
  }
  return {};
}

}  // namespace

std::string request_authority(const std::optional<std::string>& host, std::string_view server_name,
                              std::string_view fallback_host) {
  std::string_view chosen = fallback_host;
  if (host && !host->empty()) {
    chosen = *host;
  } else if (!server_name.empty()) {
    chosen = server_name;
  }
  // "::1" becomes "[::1]", and text already in brackets is left alone. The colon test comes first
  // so that ordinary names and IPv4 addresses skip the parse.
  if (chosen.find(':') != std::string_view::npos && !chosen.starts_with('[') && is_ipv6_literal(chosen)) {
    return fmt::format("[{}]", chosen);
  }
  return std::string(chosen);
}

std::string session_id_text(std::array<std::uint8_t, 16> bytes) {
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so sixteen 0xFF
  // bytes give ffffffff-ffff-4fff-bfff-ffffffffffff.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  hex.reserve(32);
  for (auto b : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string base_path(std::string_view path) {
  std::string base(path.substr(0, path.find('?')));
  // The leading slash goes in before the trailing one is tested, so an empty path ends up as "/"
  // and not "//". "up?a=1" becomes "/up/".
  if (!base.starts_with('/')) base.insert(base.begin(), '/');
  if (!base.ends_with('/')) base.push_back('/');
  return base;
}

std::string padding_query(std::string_view path, std::uint32_t count) {
  std::string query;
  // "/up?a=1" with a count of 3 gives "a=1&x_padding=XXX". A path ending in a bare '?' carries no
  // query, so no stray '&' is written.
  if (const auto q = path.find('?'); q != std::string_view::npos && q + 1 < path.size()) {
    query = fmt::format("{}&", path.substr(q + 1));
  }
  query += "x_padding=";
  query.append(count, 'X');
  return query;
}

// The count is the lower configured end, so the URL padding has the same length throughout a
// session. The result always contains a '?', which build_xhttp_request insists on.
std::string request_url(const XhttpSession& session, std::string_view path_part) {
  return fmt::format("https://{}{}?{}", session.authority, path_part,
                     padding_query(session.options.path, session.options.x_padding_bytes.from));
}

std::string session_url(const XhttpSession& session) {
  return request_url(session, fmt::format("{}{}", base_path(session.options.path), session.session_id));
}

// With the path "/up", packet 7 is posted to "/up/{session id}/7".
std::string packet_url(const XhttpSession& session, std::uint64_t sequence) {
  return request_url(session,
                     fmt::format("{}{}/{}", base_path(session.options.path), session.session_id, sequence));
}

std::string stream_one_url(const XhttpSession& session) {
  return request_url(session, base_path(session.options.path));
}

std::expected<XhttpSession, XhttpError> new_xhttp_session(XhttpOptions options,
                                                          std::string_view server_name,
                                                          std::string_view fallback_host) {
  std::array<std::uint8_t, 16> id{};
  if (!tls::fill_random(id)) return std::unexpected(XhttpError::session(std::string(vless::kRandomUnavailable)));
  XhttpSession session;
  session.authority = request_authority(options.host, server_name, fallback_host);
  session.session_id = session_id_text(id);
  session.options = std::move(options);
  return session;
}

std::expected<XhttpRequestHead, XhttpError> build_xhttp_request(const XhttpSession& session,
                                                                std::string_view method,
                                                                std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::unexpected(XhttpError::session("URL 缺少 query"));

  const auto [from, to] = session.options.x_padding_bytes;
  std::uint32_t padding = from;
  if (to > from) {
    std::array<std::uint8_t, 4> r{};
    if (!tls::fill_random(r)) return std::unexpected(XhttpError::session(std::string(vless::kRandomUnavailable)));
    const std::uint32_t value = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                                (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
    padding = from + value % (to - from);
  }

  XhttpRequestHead head;
  head.method = std::string(method);
  if (auto split = split_url(url, head); !split) return std::unexpected(std::move(split.error()));
  std::string referer(url.substr(0, query));
  referer += "?x_padding=";
  referer.append(padding, 'X');
  head.headers.emplace_back("referer", std::move(referer));
  for (const auto& [name, value] : session.options.headers) {
    if (name.empty()) return build_failure("头名称为空");
    std::string lower;
    lower.reserve(name.size());
    for (unsigned char c : name) {
      if (!is_token_char(c)) return build_failure(fmt::format("头名称含有非法字符: {}", name));
      lower.push_back(ascii_lower(static_cast<char>(c)));
    }
    head.headers.emplace_back(std::move(lower), value);
  }
  if (method == "POST" && !session.options.no_grpc_header) {
    head.headers.emplace_back("content-type", "application/grpc");
  }
  return head;
}

}  // namespace qm::xhttp
