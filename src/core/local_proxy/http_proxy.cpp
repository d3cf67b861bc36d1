#include "core/local_proxy/http_proxy.hpp"

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include <asio/ip/address_v6.hpp>

#include "core/local_proxy/relay.hpp"
#include "core/run/socket_io.hpp"
#include "core/model/ascii.hpp"

namespace qm {
namespace {

using asio::ip::tcp;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeadPiece = 2048;
inline constexpr std::size_t kHeadLimit = 16384;  // bytes buffered without finding the blank line
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

inline constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply504 = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";

Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}


// A decimal port: an optional '+', then one or more digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// host:port, "[v6]:port", or without a port when a default is given.
std::optional<Target> parse_authority(std::string_view authority, std::optional<std::uint16_t> default_port) {
  std::string_view host;
  std::string_view rest;  // after the host: empty or ":port"
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    std::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  std::optional<std::uint16_t> port = default_port;
  if (!rest.empty()) port = parse_port(rest.substr(1));
  if (!port) return std::nullopt;
  return Target{std::string(host), *port};
}

// Reads until the blank line, starting from the bytes already read; the result holds the
// head and whatever came with it.
Task<std::optional<std::string>> read_http_head(tcp::socket& client, Bytes first) {
  std::string head(reinterpret_cast<const char*>(first.data()), first.size());
  std::size_t searched = 0;  // the bytes before this held no blank line
  for (;;) {
    // Only the seam and the new bytes need a look.
    if (head.find(kHeadEnd, searched < 3 ? 0 : searched - 3) != std::string::npos) co_return head;
    if (head.size() > kHeadLimit) co_return std::nullopt;
    searched = head.size();
    head.resize(searched + kHeadPiece);
    auto [ec, n] = co_await read_some_now(
        client, std::span(reinterpret_cast<std::uint8_t*>(head.data()) + searched, kHeadPiece));
    head.resize(searched + n);
    if (ec || n == 0) co_return std::nullopt;
  }
}

}  // namespace

Task<void> serve_http(tcp::socket& client, std::unique_ptr<ClientPrelude> in, Connector& connector,
                      const SharedOutbound& outbound, Duration dial_limit) {
  auto read = co_await read_http_head(client, in->pending());
  in.reset();
  if (!read) co_return;
  const std::string_view head = *read;
  const auto line_end = head.find("\r\n");  // exists: the head holds a blank line
  const std::string_view line = head.substr(0, line_end);
  // The head stays the bytes the client sent; only the request line is looked at as words.
  std::array<std::string_view, 2> words;
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size() && count < words.size();) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words[count++] = line.substr(start, i - start);
  }
  if (count < 2) co_return;
  const auto [method, request_target] = words;

  if (is_connect_method(method)) {
    auto target = parse_connect_target(request_target);
    if (!target) {
      co_await write_client(client, as_bytes(kReply400));
      co_return;
    }
    auto tunnel = co_await dial(connector, outbound, std::move(*target), dial_limit);
    if (!tunnel) {
      co_await write_client(client, as_bytes(tunnel.error().timed_out ? kReply504 : kReply502));
      co_return;
    }
    if (!co_await write_client(client, as_bytes(kReply200))) co_return;
    // A client may send its first bytes (a TLS ClientHello) right behind the head without
    // waiting for the 200; they belong to the tunnel.
    const std::string_view early = head.substr(head.find(kHeadEnd) + kHeadEnd.size());
    if (!early.empty() && !co_await write_tunnel(**tunnel, as_bytes(early))) co_return;
    read.reset();  // a held connection keeps no copy of its head
    co_await relay(client, **tunnel);
    co_return;
  }

  auto uri = parse_absolute_http_uri(request_target);
  if (!uri) {
    co_await write_client(client, as_bytes(kReply400));
    co_return;
  }
  std::string forwarded;
  std::string block = ensure_connection_close(head.substr(line_end + 2));
  forwarded.reserve(method.size() + uri->path.size() + 11 + block.size());
  forwarded.append(method).append(" ").append(uri->path).append(" HTTP/1.1\r\n").append(block);

  auto tunnel = co_await dial(connector, outbound, std::move(uri->target), dial_limit);
  if (!tunnel) {
    co_await write_client(client, as_bytes(kReply502));
    co_return;
  }
  if (!co_await write_tunnel(**tunnel, as_bytes(forwarded))) co_return;
  // A held connection keeps no copy of its request.
  read.reset();
  std::string().swap(forwarded);
  std::string().swap(block);
  co_await relay(client, **tunnel);
}


bool is_connect_method(std::string_view method) noexcept {
  return equals_ignoring_ascii_case(method, "connect");
}

std::optional<Target> parse_connect_target(std::string_view target) {
  return parse_authority(target, std::nullopt);
}

std::optional<AbsoluteHttpUri> parse_absolute_http_uri(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (!target.starts_with(scheme)) return std::nullopt;
  target.remove_prefix(scheme.size());
  const auto slash = target.find('/');
  auto authority = parse_authority(target.substr(0, slash), 80);
  if (!authority) return std::nullopt;
  return AbsoluteHttpUri{std::move(*authority), slash == std::string_view::npos ? "/" : target.substr(slash)};
}

std::string ensure_connection_close(std::string_view block) {
  constexpr std::string_view close = "Connection: close\r\n";
  std::string out;
  out.reserve(close.size() + block.size());
  out.append(close);
  bool dropping = false;  // the header line before was dropped, so its folded lines go too
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    if (end == 0 || end == std::string_view::npos) break;  // the blank line: body bytes follow
    const std::string_view line = block.substr(0, end + 2);
    block.remove_prefix(end + 2);
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (!folded) {
      std::string_view name = line.substr(0, line.find(':'));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      dropping = equals_ignoring_ascii_case(name, "connection") ||
                 equals_ignoring_ascii_case(name, "proxy-connection");
    }
    if (!dropping) out.append(line);
  }
  out.append(block);
  return out;
}

}  // namespace qm
