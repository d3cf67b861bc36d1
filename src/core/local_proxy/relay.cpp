#include "core/local_proxy/relay.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/local_proxy/connection.hpp"
#include "core/run/socket_io.hpp"

namespace qm {

using asio::ip::tcp;

Task<bool> write_tunnel(TunnelStream& tunnel, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto written = co_await tunnel.write(data);
    if (!written || *written == 0) co_return false;
    data = data.subspan(std::min(*written, data.size()));
  }
  co_return (co_await tunnel.flush()).has_value();
}

namespace {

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

}  // namespace

Task<void> relay(tcp::socket& client, TunnelStream& tunnel) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (client_to_tunnel(client, tunnel) && tunnel_to_client(tunnel, client));
  } catch (const RelayFailed&) {
  }
}


}  // namespace qm
