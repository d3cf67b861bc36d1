// One 1 GiB stream through the local proxy, its tunnel dialled by the direct loopback
// connector, against the same stream over plain loopback TCP, all in the same run: the proxy
// once on a run time of one thread and once on the full run time (Runtime::default_threads()
// contexts, or QM_THREADS of them when that variable is set).
//   ratio          full run time's throughput / plain throughput
//   cpu_s_per_GiB  the proxy's CPU time per GiB on the full run time (the process's time
//                  less the sender's and the sink's own threads)
//   cpu_ratio      that figure / the same on one thread
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <benchmark/benchmark.h>

#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "loopback_peer.hpp"
#include "support/direct_connector.hpp"

namespace {

using namespace qm::bench;
constexpr std::uint64_t kTransfer = std::uint64_t{1} << 30;

struct Measured {
  double seconds = 0;
  double proxy_cpu = 0;  // everything but the two peers' threads
};

std::optional<Measured> transfer(std::optional<std::uint16_t> via_proxy) {
  Transfer stream(kTransfer, via_proxy);
  double peers = 0;
  const double process_before = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  if (!stream.run(&peers)) return std::nullopt;
  const double took = seconds_since(start);
  return Measured{took, cpu_seconds(RUSAGE_SELF) - process_before - peers};
}

// The local proxy on a run time of its own.
struct Proxy {
  explicit Proxy(unsigned threads) : rt(threads) {
    asio::ip::tcp::acceptor listener(rt.executor(0), {asio::ip::address_v4::loopback(), 0});
    port = listener.local_endpoint().port();
    handle.emplace(qm::InboundProxy::start(std::move(listener), qm::Outbound{},
                                           std::make_shared<qm::test::DirectConnector>(), rt.placement()));
  }
  ~Proxy() { std::move(*handle).stop(); }
  qm::Runtime rt;
  std::uint16_t port = 0;
  std::optional<qm::InboundHandle> handle;
};

void BM_Relay1GiB(benchmark::State& state) {
  const char* threads = std::getenv("QM_THREADS");
  Proxy one(1);
  Proxy full(threads ? static_cast<unsigned>(std::atoi(threads)) : qm::Runtime::default_threads());
  double plain_total = 0;
  Measured one_total, full_total;
  for (auto _ : state) {
    const auto plain = transfer(std::nullopt);
    const auto on_one = transfer(one.port);
    const auto on_full = transfer(full.port);
    if (!plain || !on_one || !on_full) {
      state.SkipWithError("a transfer failed");
      break;
    }
    plain_total += plain->seconds;
    one_total.seconds += on_one->seconds;
    one_total.proxy_cpu += on_one->proxy_cpu;
    full_total.seconds += on_full->seconds;
    full_total.proxy_cpu += on_full->proxy_cpu;
    state.SetIterationTime(on_full->seconds);
  }
  const double gib = static_cast<double>(state.iterations());
  state.counters["threads"] = full.rt.size();
  state.counters["plain_GiB/s"] = gib / plain_total;
  state.counters["proxy_GiB/s"] = gib / full_total.seconds;
  state.counters["one_thread_GiB/s"] = gib / one_total.seconds;
  state.counters["ratio"] = plain_total / full_total.seconds;
  state.counters["cpu_s_per_GiB"] = full_total.proxy_cpu / gib;
  state.counters["one_thread_cpu_s_per_GiB"] = one_total.proxy_cpu / gib;
  state.counters["cpu_ratio"] = full_total.proxy_cpu / one_total.proxy_cpu;
}
BENCHMARK(BM_Relay1GiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
