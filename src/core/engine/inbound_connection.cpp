#include "core/engine/inbound_connection.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/engine/socket_io.hpp"
#include "core/ascii.hpp"
#include "core/language.hpp"
#include "core/sync.hpp"

namespace qm {
namespace {

using asio::ip::tcp;
using Bytes = std::span<const std::uint8_t>;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- SOCKS5 (RFC 1928) ----

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kSocksConnect = 1;  // RFC 1928, 4: CMD CONNECT
inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;
inline constexpr std::array<std::uint8_t, 2> kSocksNoAuth = {5, 0};

enum class SocksReply : std::uint8_t {  // RFC 1928, 6: REP
  Succeeded = 0,
  GeneralFailure = 1,
  NetworkUnreachable = 3,
  CommandNotSupported = 7,
  AddressTypeNotSupported = 8,
};

// Every reply names the bound address 0.0.0.0:0; clients of a local proxy have no use for it.
std::array<std::uint8_t, 10> socks_reply(SocksReply rep) {
  return {5, static_cast<std::uint8_t>(rep), 0, kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

// ---- HTTP ----

inline constexpr std::size_t kHeadPiece = 2048;
inline constexpr std::size_t kHeadLimit = 16384;  // bytes buffered without finding the blank line
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

inline constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply504 = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";

// ---- Relay ----

// Each direction reads into a buffer of its own that starts small and, the first time a read
// fills it (more data is waiting), grows once to its full size: a held connection that
// carries little costs a few KiB, a busy direction gets chunks large enough for the stream
// to run near the speed of plain TCP. Neither size changes per chunk. One 1 GiB loopback
// stream on a four-thread run time (bench_inbound_relay; plain TCP about 2 GiB/s) ran at
// about 0.64, 0.78, 0.85 and 0.98 GiB/s with full sizes of 16, 32, 64 and 128 KiB; medians
// of runs interleaved on one (shared, noisy) machine put the ratio to plain TCP at 0.43 to
// 0.50 with 128 KiB and 0.48 to 0.58 with 256 KiB, about a tenth faster; 512 KiB showed no
// clear further gain. A yield every 64 chunks instead of 16, or none, made no difference
// that stood out of the noise.
// Reading the next chunk while the last one is written, both on the connection's executor,
// measured slower (ratio about 0.3): the two copies still run one after the other, and the
// parallel wait costs a task per chunk.
inline constexpr std::size_t kRelayStartChunk = 4 * 1024;
inline constexpr std::size_t kRelayFullChunk = 256 * 1024;

// Reads and writes that find the socket ready finish without suspending, so a busy direction
// hands its thread back this often to let other connections (and its own other direction) in.
inline constexpr unsigned kChunksPerTurn = 16;

class RelayBuffer {
 public:
  RelayBuffer() : data_(std::make_unique_for_overwrite<std::uint8_t[]>(kRelayStartChunk)) {}
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  // After a read of n bytes has been passed on.
  Task<void> used(std::size_t n) {
    if (++chunks_ % kChunksPerTurn == 0) co_await asio::post(asio::use_awaitable);
    if (n < size_ || size_ == kRelayFullChunk) co_return;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayFullChunk);
    size_ = kRelayFullChunk;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = kRelayStartChunk;
  unsigned chunks_ = 0;
};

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

// ---- Stream helpers: a false or failed result ends the connection ----

Task<bool> read_exact(tcp::socket& client, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await asio::async_read(client, asio::buffer(into.data(), into.size()), kAsTuple);
  co_return !ec && n == into.size();
}

Task<bool> write_client(tcp::socket& client, Bytes data) { co_return !co_await write_all_now(client, data); }

Task<bool> write_tunnel(TunnelStream& tunnel, Bytes data) {
  while (!data.empty()) {
    auto written = co_await tunnel.write(data);
    if (!written || *written == 0) co_return false;
    data = data.subspan(std::min(*written, data.size()));
  }
  co_return (co_await tunnel.flush()).has_value();
}

// ---- Dial ----

struct DialFailure {
  bool timed_out = false;
  ConnectError error = ConnectError::Unreachable;  // when not timed out
};

Task<std::expected<std::unique_ptr<TunnelStream>, DialFailure>> dial(Connector& connector,
                                                                     const SharedOutbound& shared,
                                                                     Target target, Duration limit) {
  // The copy is taken right before the call, so a node switch reaches every later dial.
  const Outbound outbound = current_outbound(shared);
  // The run time's own timer, not the injected clock: this limit protects real clients.
  SystemClock timer;
  auto outcome = co_await with_timeout(timer, limit, connector.connect(outbound, target));
  if (!outcome) co_return std::unexpected(DialFailure{true});
  if (!*outcome) co_return std::unexpected(DialFailure{false, outcome->error()});
  if (!(*outcome)->stream) co_return std::unexpected(DialFailure{false, ConnectError::Handshake});
  co_return std::move((*outcome)->stream);
}

// ---- Relay ----

struct RelayFailed {};  // ends both directions; the other is cancelled by the && below

Task<void> client_to_tunnel(tcp::socket& client, TunnelStream& tunnel) {
  RelayBuffer buffer;
  for (;;) {
    const auto room = buffer.span();
    auto [ec, n] = co_await read_some_now(client, room);
    if (ec == asio::error::eof) {
      // The client is done sending; the node may still answer.
      if (!co_await tunnel.flush() || !co_await tunnel.shutdown()) throw RelayFailed{};
      co_return;
    }
    if (ec) throw RelayFailed{};
    if (!co_await write_tunnel(tunnel, room.first(n))) throw RelayFailed{};
    co_await buffer.used(n);
  }
}

Task<void> tunnel_to_client(TunnelStream& tunnel, tcp::socket& client) {
  RelayBuffer buffer;
  for (;;) {
    const auto room = buffer.span();
    auto n = co_await tunnel.read(room);
    if (!n) throw RelayFailed{};
    if (*n == 0) {
      std::error_code ec;
      client.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) throw RelayFailed{};
      co_return;
    }
    const std::size_t got = std::min(*n, room.size());
    if (!co_await write_client(client, room.first(got))) throw RelayFailed{};
    co_await buffer.used(got);
  }
}

// Copies both ways until both directions have ended; an error on either side ends both.
// Both directions run as sub-tasks on the connection's own executor (one thread's context, or
// a strand), so the socket and the tunnel stream see at most one read and one write at a
// time, never from two threads at once.
Task<void> relay(tcp::socket& client, TunnelStream& tunnel) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (client_to_tunnel(client, tunnel) && tunnel_to_client(tunnel, client));
  } catch (const RelayFailed&) {
  }
}

// ---- The two protocols ----

Task<void> serve_socks5(tcp::socket& client, Connector& connector, const SharedOutbound& outbound,
                        Duration dial_limit) {
  std::array<std::uint8_t, 255> scratch{};
  if (!co_await read_exact(client, std::span(scratch).first(2))) co_return;
  // Whatever the client offers, it gets "no authentication": the listener is loopback-only.
  if (!co_await read_exact(client, std::span(scratch).first(scratch[1]))) co_return;
  if (!co_await write_client(client, kSocksNoAuth)) co_return;

  std::array<std::uint8_t, 4> request{};
  if (!co_await read_exact(client, request)) co_return;
  if (request[0] != kSocksVersion) co_return;
  if (request[1] != kSocksConnect) {
    co_await write_client(client, socks_reply(SocksReply::CommandNotSupported));
    co_return;
  }
  Target target;
  switch (request[3]) {
    case kAtypIpv4: {
      asio::ip::address_v4::bytes_type bytes{};
      if (!co_await read_exact(client, bytes)) co_return;
      target.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case kAtypDomain: {
      std::array<std::uint8_t, 1> length{};
      if (!co_await read_exact(client, length)) co_return;
      if (!co_await read_exact(client, std::span(scratch).first(length[0]))) co_return;
      target.host.assign(reinterpret_cast<const char*>(scratch.data()), length[0]);
      if (!is_valid_utf8(target.host)) co_return;
      break;
    }
    case kAtypIpv6: {
      asio::ip::address_v6::bytes_type bytes{};
      if (!co_await read_exact(client, bytes)) co_return;
      target.host = asio::ip::address_v6(bytes).to_string();  // RFC 5952 text, no brackets
      break;
    }
    default:
      co_await write_client(client, socks_reply(SocksReply::AddressTypeNotSupported));
      co_return;
  }
  std::array<std::uint8_t, 2> port{};
  if (!co_await read_exact(client, port)) co_return;
  target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);

  auto tunnel = co_await dial(connector, outbound, std::move(target), dial_limit);
  if (!tunnel) {
    const bool unreachable = !tunnel.error().timed_out && tunnel.error().error == ConnectError::Unreachable;
    co_await write_client(client, socks_reply(unreachable ? SocksReply::NetworkUnreachable
                                                          : SocksReply::GeneralFailure));
    co_return;
  }
  if (!co_await write_client(client, socks_reply(SocksReply::Succeeded))) co_return;
  co_await relay(client, **tunnel);
}

// Reads until the blank line; the result holds the head and whatever came with it.
Task<std::optional<std::string>> read_http_head(tcp::socket& client) {
  std::string head;
  head.reserve(kHeadPiece);
  for (;;) {
    const std::size_t old = head.size();
    head.resize(old + kHeadPiece);
    auto [ec, n] = co_await client.async_read_some(asio::buffer(head.data() + old, kHeadPiece), kAsTuple);
    head.resize(old + n);
    if (ec || n == 0) co_return std::nullopt;
    // Earlier reads held no blank line, so only the seam and the new bytes need a look.
    if (head.find(kHeadEnd, old < 3 ? 0 : old - 3) != std::string::npos) co_return head;
    if (head.size() > kHeadLimit) co_return std::nullopt;
  }
}

Task<void> serve_http(tcp::socket& client, Connector& connector, const SharedOutbound& outbound,
                      Duration dial_limit) {
  auto read = co_await read_http_head(client);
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
    co_await relay(client, **tunnel);
    co_return;
  }

  auto uri = parse_absolute_http_uri(request_target);
  if (!uri) {
    co_await write_client(client, as_bytes(kReply400));
    co_return;
  }
  std::string forwarded;
  const std::string block = ensure_connection_close(head.substr(line_end + 2));
  forwarded.reserve(method.size() + uri->path.size() + 11 + block.size());
  forwarded.append(method).append(" ").append(uri->path).append(" HTTP/1.1\r\n").append(block);

  auto tunnel = co_await dial(connector, outbound, std::move(uri->target), dial_limit);
  if (!tunnel) {
    co_await write_client(client, as_bytes(kReply502));
    co_return;
  }
  if (!co_await write_tunnel(**tunnel, as_bytes(forwarded))) co_return;
  co_await relay(client, **tunnel);
}

}  // namespace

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

Task<void> serve_inbound_connection(tcp::socket client, std::shared_ptr<Connector> connector,
                                    std::shared_ptr<SharedOutbound> outbound, Duration dial_limit) {
  try {
    std::array<std::uint8_t, 1> first{};
    auto [ec, n] = co_await client.async_receive(asio::buffer(first), tcp::socket::message_peek, kAsTuple);
    if (ec || n == 0) co_return;
    if (first[0] == kSocksVersion) {
      co_await serve_socks5(client, *connector, *outbound, dial_limit);
    } else {
      co_await serve_http(client, *connector, *outbound, dial_limit);
    }
  } catch (...) {
    // An abort (the awaits throw once the task is cancelled) or a failed allocation: either
    // way this client is done, and its socket and tunnel close as the frames unwind.
  }
}

}  // namespace qm
