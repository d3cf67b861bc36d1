#include "core/local_proxy/socks5.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "core/local_proxy/relay.hpp"
#include "core/model/utf8.hpp"

namespace qm {
namespace {

using asio::ip::tcp;
using Bytes = std::span<const std::uint8_t>;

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

// The answer lives in this frame while it is written.
Task<bool> write_answer(tcp::socket& client, SocksAnswer answer) {
  co_return co_await write_client(client, answer.span());
}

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

}  // namespace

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

}  // namespace qm
