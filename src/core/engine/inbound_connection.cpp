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
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/engine/socket_io.hpp"
#include "core/ascii.hpp"
#include "core/language.hpp"
#include "core/sync.hpp"

namespace qm {
namespace {

using asio::ip::tcp;
using Bytes = std::span<const std::uint8_t>;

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
// A client that sent its request without waiting for the method choice gets the choice with
// the reply in one write, and so in one read.
struct SocksAnswer {
  std::array<std::uint8_t, 12> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return std::span(bytes).first(size); }
};
SocksAnswer socks_reply(SocksReply rep, bool with_method_choice) {
  SocksAnswer answer;
  auto out = answer.bytes.begin();
  if (with_method_choice) out = std::copy(kSocksNoAuth.begin(), kSocksNoAuth.end(), out);
  const std::array<std::uint8_t, 10> reply = {5, static_cast<std::uint8_t>(rep), 0, kAtypIpv4, 0, 0, 0, 0, 0, 0};
  out = std::copy(reply.begin(), reply.end(), out);
  answer.size = static_cast<std::size_t>(out - answer.bytes.begin());
  return answer;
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

// A direction holds a buffer only while it has bytes to move: it takes one when its side is
// readable and gives it back once a read finds nothing more, then waits for readiness with
// none, so an idle held connection holds no buffer at all. Buffers come from a few spares
// kept per thread, so taking one costs no allocation.
// A busy direction reads chunks of kRelayChunk. One 1 GiB loopback stream through the proxy
// (bench_inbound_relay; plain TCP about 2 GiB/s) ran at about 0.64, 0.78, 0.85 and 0.98 GiB/s
// with chunks of 16, 32, 64 and 128 KiB, and about a tenth faster again with 256 KiB; 512 KiB
// showed no clear further gain. A yield every 64 chunks instead of 16, or none, made no
// difference that stood out of the noise.
// Reading the next chunk while the last one is written, both on the connection's executor,
// measured slower (ratio about 0.3): the two copies still run one after the other, and the
// parallel wait costs a task per chunk.
inline constexpr std::size_t kRelayChunk = 256 * 1024;
// Spares beyond this many per thread are freed: enough for the few connections of a thread
// that move bytes at the same moment, little memory kept (1 MiB per thread) when all rest.
inline constexpr std::size_t kSpareRelayBuffers = 4;

// Reads and writes that find the socket ready finish without suspending, so a busy direction
// hands its thread back this often to let other connections (and its own other direction) in.
inline constexpr unsigned kChunksPerTurn = 16;

using RelayStorage = std::unique_ptr<std::uint8_t[]>;

// The calling thread's spare buffers. Only that thread touches them; a buffer may come back
// to another thread's spares (a strand may resume a task elsewhere), which is just as good.
struct SpareRelayBuffers {
  std::vector<RelayStorage> free;
  ~SpareRelayBuffers() { gone = true; }
  // Set once this thread's spares are destroyed: a buffer given back later (a task torn
  // down at exit) is freed instead.
  static inline thread_local bool gone = false;
};
thread_local SpareRelayBuffers spare_relay_buffers;

class RelayBuffer {
 public:
  RelayBuffer() {
    auto& spares = spare_relay_buffers.free;
    if (SpareRelayBuffers::gone || spares.empty()) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
    } else {
      data_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~RelayBuffer() {
    if (SpareRelayBuffers::gone) return;
    auto& spares = spare_relay_buffers.free;
    if (spares.size() < kSpareRelayBuffers) spares.push_back(std::move(data_));
  }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  std::span<std::uint8_t> span() { return {data_.get(), kRelayChunk}; }

 private:
  RelayStorage data_;
};

// After each chunk passed on: every kChunksPerTurn-th one lets the thread go round once.
Task<void> take_turns(unsigned& chunks) {
  if (++chunks % kChunksPerTurn == 0) co_await asio::post(asio::use_awaitable);
}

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

// The bytes a client sends before its tunnel exists, read in as few reads as they arrive
// in: a client that sends its SOCKS5 greeting and request together is served from one read.
// What is left after the request belongs to the tunnel. It lives on the heap and is dropped
// before the relay starts, so a held connection keeps none of it.
class ClientPrelude {
 public:
  // The longest SOCKS5 greeting (2 + 255) and request (4 + 1 + 255 + 2) fit together.
  static constexpr std::size_t kCapacity = 1024;

  Bytes pending() const { return {bytes_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += std::min(n, end_ - begin_); }

  // Reads until at least `count` bytes are pending; false when the client ends or fails
  // first. Consumed and pending bytes together never pass one greeting and one request, so
  // the room behind them always suffices.
  Task<bool> need(tcp::socket& client, std::size_t count) {
    while (end_ - begin_ < count) {
      auto [ec, n] = co_await read_some_now(client, std::span(bytes_).subspan(end_));
      if (ec || n == 0) co_return false;
      end_ += n;
    }
    co_return true;
  }

 private:
  std::array<std::uint8_t, kCapacity> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

Task<bool> write_client(tcp::socket& client, Bytes data) { co_return !co_await write_all_now(client, data); }

// The answer lives in this frame while it is written.
Task<bool> write_answer(tcp::socket& client, SocksAnswer answer) {
  co_return co_await write_client(client, answer.span());
}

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
  unsigned chunks = 0;
  for (;;) {
    {
      RelayBuffer buffer;
      for (;;) {
        std::error_code ec;
        const std::size_t n = read_some_or_block(client, buffer.span(), ec);
        if (ec == asio::error::would_block) break;  // the buffer goes back before the wait
        if (ec == asio::error::eof) {
          // The client is done sending; the node may still answer.
          if (!co_await tunnel.flush() || !co_await tunnel.shutdown()) throw RelayFailed{};
          co_return;
        }
        if (ec) throw RelayFailed{};
        if (!co_await write_tunnel(tunnel, buffer.span().first(n))) throw RelayFailed{};
        co_await take_turns(chunks);
      }
    }
    if (co_await wait_readable(client)) throw RelayFailed{};
  }
}

Task<void> tunnel_to_client(TunnelStream& tunnel, tcp::socket& client) {
  unsigned chunks = 0;
  for (;;) {
    if (!co_await tunnel.wait_readable()) throw RelayFailed{};
    RelayBuffer buffer;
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
    co_await take_turns(chunks);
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

// The size of a SOCKS5 request from its first bytes (five of them for a domain name, four
// otherwise), or nothing for an address type outside RFC 1928, 5.
std::optional<std::size_t> socks_request_size(Bytes start) {
  switch (start[3]) {
    case kAtypIpv4: return 4 + 4 + 2;
    case kAtypIpv6: return 4 + 16 + 2;
    case kAtypDomain: return start.size() < 5 ? std::size_t{5} : 4 + 1 + std::size_t{start[4]} + 2;
    default: return std::nullopt;
  }
}

// The destination of a whole CONNECT request; nothing for a domain name that is not UTF-8.
std::optional<Target> socks_target(Bytes request) {
  Target target;
  const Bytes address = request.subspan(4, request.size() - 6);
  switch (request[3]) {
    case kAtypIpv4: {
      asio::ip::address_v4::bytes_type bytes{};
      std::copy(address.begin(), address.end(), bytes.begin());
      target.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case kAtypIpv6: {
      asio::ip::address_v6::bytes_type bytes{};
      std::copy(address.begin(), address.end(), bytes.begin());
      target.host = asio::ip::address_v6(bytes).to_string();  // RFC 5952 text, no brackets
      break;
    }
    default:  // a domain name: its length byte, then the name
      target.host.assign(reinterpret_cast<const char*>(address.data()) + 1, address.size() - 1);
      if (!is_valid_utf8(target.host)) return std::nullopt;
  }
  const Bytes port = request.last(2);
  target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  return target;
}

Task<void> serve_socks5(tcp::socket& client, std::unique_ptr<ClientPrelude> in, Connector& connector,
                        const SharedOutbound& outbound, Duration dial_limit) {
  if (!co_await in->need(client, 2)) co_return;
  const std::size_t greeting = 2 + std::size_t{in->pending()[1]};
  // Whatever the client offers, it gets "no authentication": the listener is loopback-only.
  if (!co_await in->need(client, greeting)) co_return;
  in->consume(greeting);
  // A client that waits for the method choice gets it now; one that sent on gets it later.
  const bool choice_pending = !in->pending().empty();
  if (!choice_pending && !co_await write_client(client, kSocksNoAuth)) co_return;
  const auto reply = [&](SocksReply rep) { return write_answer(client, socks_reply(rep, choice_pending)); };

  if (!co_await in->need(client, 4)) co_return;
  if (in->pending()[0] != kSocksVersion) {
    if (choice_pending) co_await write_client(client, kSocksNoAuth);
    co_return;
  }
  if (in->pending()[1] != kSocksConnect) {
    co_await reply(SocksReply::CommandNotSupported);
    co_return;
  }
  auto size = socks_request_size(in->pending());
  if (size == 5) {  // a domain name: its length comes next
    if (!co_await in->need(client, 5)) co_return;
    size = socks_request_size(in->pending());
  }
  if (!size) {
    co_await reply(SocksReply::AddressTypeNotSupported);
    co_return;
  }
  if (!co_await in->need(client, *size)) co_return;
  auto target = socks_target(in->pending().first(*size));
  if (!target) {
    if (choice_pending) co_await write_client(client, kSocksNoAuth);
    co_return;
  }
  in->consume(*size);

  auto tunnel = co_await dial(connector, outbound, std::move(*target), dial_limit);
  if (!tunnel) {
    const bool unreachable = !tunnel.error().timed_out && tunnel.error().error == ConnectError::Unreachable;
    co_await reply(unreachable ? SocksReply::NetworkUnreachable : SocksReply::GeneralFailure);
    co_return;
  }
  if (!co_await reply(SocksReply::Succeeded)) co_return;
  // Bytes the client sent right behind its request belong to the tunnel.
  if (!in->pending().empty() && !co_await write_tunnel(**tunnel, in->pending())) co_return;
  in.reset();
  co_await relay(client, **tunnel);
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
    // The relay passes on what it gets as it gets it; coalescing is the two ends' business.
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    auto in = std::make_unique<ClientPrelude>();
    if (!co_await in->need(client, 1)) co_return;
    if (in->pending()[0] == kSocksVersion) {
      co_await serve_socks5(client, std::move(in), *connector, *outbound, dial_limit);
    } else {
      co_await serve_http(client, std::move(in), *connector, *outbound, dial_limit);
    }
  } catch (...) {
    // An abort (the awaits throw once the task is cancelled) or a failed allocation: either
    // way this client is done, and its socket and tunnel close as the frames unwind.
  }
}

}  // namespace qm
