// One 1 GiB stream through the local proxy, its tunnel dialled by the direct loopback
// connector, against the same stream over plain loopback TCP, both in the same run.
// ratio = proxy throughput / plain throughput. The proxy's run time has 4 threads, or
// QM_THREADS of them when that variable is set.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/engine/inbound.hpp"
#include "loopback_peer.hpp"
#include "support/direct_connector.hpp"
#include "support/run.hpp"

namespace {

using namespace qm::bench;
constexpr std::uint64_t kTransfer = std::uint64_t{1} << 30;
constexpr std::size_t kWriteChunk = 256 * 1024;

// Sends kTransfer bytes to the sink (through the proxy when via_proxy is set) and returns
// the seconds until the sink has confirmed every byte; nullopt when anything failed.
std::optional<double> transfer(std::optional<std::uint16_t> via_proxy) {
  std::uint16_t sink_port = 0;
  const int listener = listen_loopback(sink_port);
  if (listener < 0) return std::nullopt;
  std::thread sink([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kWriteChunk);
    std::uint64_t total = 0;
    for (;;) {
      const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    send_all(fd, &total, sizeof total);
    ::close(fd);
  });
  const int fd = connect_loopback(via_proxy ? *via_proxy : sink_port);
  bool ok = fd >= 0 && (!via_proxy || socks5_connect(fd, sink_port));
  std::vector<char> chunk(kWriteChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; ok && sent < kTransfer; sent += kWriteChunk) ok = send_all(fd, chunk.data(), chunk.size());
  ::shutdown(fd, SHUT_WR);
  std::uint64_t confirmed = 0;
  ok = ok && recv_all(fd, &confirmed, sizeof confirmed) && confirmed == kTransfer;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (fd >= 0) ::close(fd);
  sink.join();
  ::close(listener);
  if (!ok) return std::nullopt;
  return took.count();
}

void BM_Relay1GiB(benchmark::State& state) {
  qm::test::Runtime rt(std::atoi(std::getenv("QM_THREADS") ? std::getenv("QM_THREADS") : "4"));
  asio::ip::tcp::acceptor listener(rt.io(), {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t proxy_port = listener.local_endpoint().port();
  auto handle = qm::InboundProxy::start(std::move(listener), qm::Outbound{},
                                        std::make_shared<qm::test::DirectConnector>());
  double plain_total = 0, proxy_total = 0;
  for (auto _ : state) {
    const auto plain = transfer(std::nullopt);
    const auto proxied = transfer(proxy_port);
    if (!plain || !proxied) {
      state.SkipWithError("a transfer failed");
      break;
    }
    plain_total += *plain;
    proxy_total += *proxied;
    state.SetIterationTime(*proxied);
  }
  std::move(handle).stop();
  const double gib = static_cast<double>(state.iterations());
  state.counters["plain_GiB/s"] = gib / plain_total;
  state.counters["proxy_GiB/s"] = gib / proxy_total;
  state.counters["ratio"] = plain_total / proxy_total;
}
BENCHMARK(BM_Relay1GiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
