#include "core/local_proxy/connection.hpp"

#include <algorithm>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "core/local_proxy/http_proxy.hpp"
#include "core/run/socket_io.hpp"
#include "core/local_proxy/socks5.hpp"
#include "core/run/timeout.hpp"

namespace qm {

using asio::ip::tcp;

Task<bool> ClientPrelude::need(tcp::socket& client, std::size_t count) {
  while (end_ - begin_ < count) {
    auto [ec, n] = co_await read_some_now(client, std::span(bytes_).subspan(end_));
    if (ec || n == 0) co_return false;
    end_ += n;
  }
  co_return true;
}

Task<bool> write_client(tcp::socket& client, std::span<const std::uint8_t> data) { co_return !co_await write_all_now(client, data); }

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
