// 64 parallel 256 MiB streams through the local proxy on the full run time (its tunnels dialled
// by the direct loopback connector), against 64 plain loopback pairs and against the same
// proxy on one io_context run by as many threads (each client on a strand), in the same run.
// Each stream has a sending thread and a sink thread of its own.
//   plain_GiB/s, proxy_GiB/s, shared_GiB/s  aggregate throughput of all 64 streams
//   ratio         proxy / plain
//   shared_ratio  proxy / shared
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "loopback_peer.hpp"
#include "support/direct_connector.hpp"
#include "support/run.hpp"

namespace {

using namespace qm::bench;
constexpr int kStreams = 64;
constexpr std::uint64_t kPerStream = std::uint64_t{256} << 20;

// Seconds until every stream's sink has confirmed its bytes; nullopt when one failed.
std::optional<double> fan_out(std::optional<std::uint16_t> via_proxy) {
  std::vector<std::unique_ptr<Transfer>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<Transfer>(kPerStream, via_proxy));
  std::vector<char> ok(kStreams, 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < kStreams; ++i) senders.emplace_back([&, i] { ok[i] = streams[i]->run(); });
  for (auto& sender : senders) sender.join();
  const double took = seconds_since(start);
  for (char each : ok) {
    if (!each) return std::nullopt;
  }
  return took;
}

void BM_Fanout64x256MiB(benchmark::State& state) {
  const char* threads = std::getenv("QM_THREADS");
  qm::Runtime rt(threads ? static_cast<unsigned>(std::atoi(threads)) : qm::Runtime::default_threads());
  asio::ip::tcp::acceptor listener(rt.executor(0), {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  auto handle = qm::InboundProxy::start(std::move(listener), qm::Outbound{},
                                        std::make_shared<qm::test::DirectConnector>(), rt.placement());
  qm::test::Runtime shared_rt(rt.size());
  asio::ip::tcp::acceptor shared_listener(shared_rt.io(), {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t shared_port = shared_listener.local_endpoint().port();
  auto shared = qm::InboundProxy::start(std::move(shared_listener), qm::Outbound{},
                                        std::make_shared<qm::test::DirectConnector>());
  double plain_total = 0, proxy_total = 0, shared_total = 0;
  for (auto _ : state) {
    const auto plain = fan_out(std::nullopt);
    const auto proxied = fan_out(port);
    const auto on_shared = fan_out(shared_port);
    if (!plain || !proxied || !on_shared) {
      state.SkipWithError("a transfer failed");
      break;
    }
    plain_total += *plain;
    proxy_total += *proxied;
    shared_total += *on_shared;
    state.SetIterationTime(*proxied);
  }
  std::move(handle).stop();
  std::move(shared).stop();
  const double gib = static_cast<double>(state.iterations()) * kStreams * static_cast<double>(kPerStream) /
                     static_cast<double>(std::uint64_t{1} << 30);
  state.counters["threads"] = rt.size();
  state.counters["plain_GiB/s"] = gib / plain_total;
  state.counters["proxy_GiB/s"] = gib / proxy_total;
  state.counters["shared_GiB/s"] = gib / shared_total;
  state.counters["ratio"] = plain_total / proxy_total;
  state.counters["shared_ratio"] = shared_total / proxy_total;
}
BENCHMARK(BM_Fanout64x256MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
