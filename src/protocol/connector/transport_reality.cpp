#include "protocol/connector/transport_reality.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "core/model/utf8.hpp"
#include "protocol/connector/transport_tls.hpp"
#include "protocol/reality/reality.hpp"
#include "protocol/tls/hex.hpp"

namespace qm::transport {

std::string strip_white_space(std::string_view text) { return strip_unicode_space(text); }

std::optional<tls::X25519Key> parse_public_key(std::string_view text) {
  const std::string digits = strip_white_space(text);
  tls::X25519Key key{};
  if (!protocol::decode_hex(digits, key)) return std::nullopt;
  return key;
}

Task<std::expected<tls::HandshakeResult, ConnectError>> reality_connect(const Outbound& outbound,
                                                                        NameLookup& lookup,
                                                                        tls::FinishedFlight finished) {
  using namespace asio::experimental::awaitable_operators;
  if (!outbound.reality) co_return std::unexpected(ConnectError::IncompleteConfig);
  const auto public_key = parse_public_key(outbound.reality->public_key);
  if (!public_key) co_return std::unexpected(ConnectError::IncompleteConfig);
  const std::string short_id = outbound.reality->short_id;
  const std::string server_name = outbound.reality->server_name;
  auto socket = co_await tcp_connect(outbound, lookup);
  if (!socket) co_return std::unexpected(socket.error());
  const tls::ClientHelloTemplate hello_template = tls::chrome_template();
  const std::uint64_t now = tls::unix_time_now();
  auto outcome = co_await (reality::reality_handshake(std::move(*socket), hello_template, *public_key,
                                                      short_id, server_name, now, finished) ||
                           sleep_for(kHandshakeLimit));
  if (outcome.index() == 1) co_return std::unexpected(ConnectError::Handshake);
  auto result = std::get<0>(std::move(outcome));
  if (!result) {
    co_return std::unexpected(result.error().kind == reality::RealityError::Kind::Reality
                                  ? ConnectError::Handshake
                                  : ConnectError::Unreachable);
  }
  co_return std::move(*result);
}

}  // namespace qm::transport
