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
#include "core/model/wire.hpp"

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

}  // namespace

std::optional<std::size_t> socks_greeting_size(Bytes bytes) {
  WireReader r(bytes);
  if (!r.u8() || !r.u8_prefixed()) return std::nullopt;
  return r.position();
}

std::expected<std::optional<SocksConnect>, SocksRefusal> parse_socks_request(Bytes bytes) {
  WireReader r(bytes);
  const auto version = r.u8();
  const auto command = r.u8();
  const auto reserved = r.u8();  // not looked at
  const auto address_type = r.u8();
  if (!version || !command || !reserved || !address_type) return std::nullopt;
  if (*version != kSocksVersion) return std::unexpected(SocksRefusal::Version);
  if (*command != kSocksConnect) return std::unexpected(SocksRefusal::Command);
  std::optional<Bytes> address;
  switch (*address_type) {
    case kAtypIpv4: address = r.bytes(4); break;
    case kAtypIpv6: address = r.bytes(16); break;
    case kAtypDomain: address = r.u8_prefixed(); break;
    default: return std::unexpected(SocksRefusal::AddressType);
  }
  const auto port = r.u16();
  if (!address || !port) return std::nullopt;

  SocksConnect request{Target{{}, *port}, r.position()};
  switch (*address_type) {
    case kAtypIpv4: {
      asio::ip::address_v4::bytes_type v4{};
      std::copy(address->begin(), address->end(), v4.begin());
      request.target.host = asio::ip::address_v4(v4).to_string();
      break;
    }
    case kAtypIpv6: {
      asio::ip::address_v6::bytes_type v6{};
      std::copy(address->begin(), address->end(), v6.begin());
      request.target.host = asio::ip::address_v6(v6).to_string();  // RFC 5952 text, no brackets
      break;
    }
    default:
      request.target.host.assign(reinterpret_cast<const char*>(address->data()), address->size());
      if (!is_valid_utf8(request.target.host)) return std::unexpected(SocksRefusal::Name);
  }
  return request;
}

Task<void> serve_socks5(tcp::socket& client, std::unique_ptr<ClientPrelude> in, Connector& connector,
                        const SharedOutbound& outbound, Duration dial_limit) {
  // Each parse that finds its message incomplete reads whatever comes next and tries again.
  auto greeting = socks_greeting_size(in->pending());
  while (!greeting) {
    if (!co_await in->need(client, in->pending().size() + 1)) co_return;
    greeting = socks_greeting_size(in->pending());
  }
  // Whatever the client offers, it gets "no authentication": the listener is loopback-only.
  in->consume(*greeting);
  // A client that waits for the method choice gets it now; one that sent on gets it later.
  const bool choice_pending = !in->pending().empty();
  if (!choice_pending && !co_await write_client(client, kSocksNoAuth)) co_return;
  const auto reply = [&](SocksReply rep) { return write_answer(client, socks_reply(rep, choice_pending)); };

  auto request = parse_socks_request(in->pending());
  while (request && !*request) {
    if (!co_await in->need(client, in->pending().size() + 1)) co_return;
    request = parse_socks_request(in->pending());
  }
  if (!request) {
    switch (request.error()) {
      case SocksRefusal::Command: co_await reply(SocksReply::CommandNotSupported); break;
      case SocksRefusal::AddressType: co_await reply(SocksReply::AddressTypeNotSupported); break;
      case SocksRefusal::Version:
      case SocksRefusal::Name:
        // Closed without a reply; a client that sent on still gets the choice it was owed.
        if (choice_pending) co_await write_client(client, kSocksNoAuth);
        break;
    }
    co_return;
  }
  auto target = std::move((*request)->target);
  in->consume((*request)->size);

  auto tunnel = co_await dial(connector, outbound, std::move(target), dial_limit);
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
