#include "core/speed_test/speed_test.hpp"

#include "core/run/timeout.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/engine/node_choice.hpp"

namespace qm {

namespace {

bool is_set(const SharedFlag& flag) noexcept { return flag->load(); }

// Contains a failure inside one node's measurement: the node then counts as timed out.
Task<std::optional<NodeMeasurement>> measure_node_contained(Outbound outbound,
                                                            std::shared_ptr<Connector> connector,
                                                            std::shared_ptr<Clock> clock,
                                                            SharedFlag cancel,
                                                            SpeedTestServer server) {
  try {
    co_return co_await measure_node(std::move(outbound), std::move(connector), std::move(clock),
                                    std::move(cancel), std::move(server));
  } catch (...) {
    co_return std::nullopt;
  }
}

Task<std::expected<double, ThroughputError>> download(Outbound outbound, Connector& connector,
                                                      Clock& clock, const SharedFlag& cancel,
                                                      const SpeedTestServer& server) {
  if (is_set(cancel)) co_return std::unexpected(ThroughputError::Cancelled);
  const Target target{server.host, server.port};
  auto tunnel = co_await connector.connect(outbound, target);
  if (!tunnel) co_return std::unexpected(ThroughputError::Dial);
  TunnelStream& stream = *tunnel->stream;

  const std::string request = download_request(server);
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(request.data()),
                                     request.size());
  while (!rest.empty()) {
    const auto written = co_await stream.write(rest);
    if (!written || *written == 0) co_return std::unexpected(ThroughputError::Write);
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  if (!co_await stream.flush()) co_return std::unexpected(ThroughputError::Write);

  const Instant start = co_await clock.now();
  std::size_t received = 0;
  std::vector<std::uint8_t> buffer(kDownloadReadSize);
  for (;;) {
    if (is_set(cancel)) co_return std::unexpected(ThroughputError::Cancelled);
    const auto n = co_await stream.read(buffer);
    if (!n) co_return std::unexpected(ThroughputError::Read);
    if (*n == 0) {
      if (received >= kShortestDownload) break;
      co_return std::unexpected(ThroughputError::Read);
    }
    received += *n;
    if (received >= kDownloadBytes) break;
  }
  const Duration elapsed = std::max(co_await clock.now() - start, kShortestElapsed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  co_return static_cast<double>(received) * 8.0 / seconds / 1'000'000.0;
}

}  // namespace

std::string download_request(const SpeedTestServer& server) {
  return "GET " + server.path + " HTTP/1.1\r\nHost: " + server.host +
         "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

Task<std::expected<Duration, ConnectError>> speed_probe_task(std::shared_ptr<Connector> connector,
                                                             Outbound outbound) {
  try {
    co_return co_await connector->probe(outbound);
  } catch (...) {
    // A probe that breaks counts as a failed one.
    co_return std::unexpected(ConnectError::Unreachable);
  }
}

Task<std::expected<double, ThroughputError>> measure_throughput(Outbound outbound,
                                                                std::shared_ptr<Connector> connector,
                                                                std::shared_ptr<Clock> clock,
                                                                SharedFlag cancel,
                                                                SpeedTestServer server) {
  try {
    co_return co_await download(std::move(outbound), *connector, *clock, cancel, server);
  } catch (...) {
    co_return std::unexpected(ThroughputError::Read);
  }
}

Task<NodeMeasurement> measure_node(Outbound outbound, std::shared_ptr<Connector> connector,
                                   std::shared_ptr<Clock> clock, SharedFlag cancel,
                                   SpeedTestServer server) {
  std::vector<Duration> samples;
  for (int attempt = 0; attempt < kLatencyProbes; ++attempt) {
    if (is_set(cancel)) break;
    // Each step is built before it is awaited: g++ 12 mishandles temporaries inside co_await.
    auto probe = speed_probe_task(connector, outbound);
    const auto result = co_await with_timeout(*clock, kLatencyProbeLimit, std::move(probe));
    if (result && *result) samples.push_back(**result);
  }
  NodeMeasurement measured;
  if (samples.empty()) co_return measured;
  std::sort(samples.begin(), samples.end());
  measured.latency = samples[(samples.size() - 1) / 2];
  if (*measured.latency <= kLowLatency && !is_set(cancel)) {
    auto step = measure_throughput(std::move(outbound), connector, clock, cancel, std::move(server));
    const auto rate = co_await with_timeout(*clock, kThroughputLimit, std::move(step));
    if (rate && *rate) measured.throughput_mbps = **rate;
  }
  co_return measured;
}

namespace {

Task<void> run_speed_test(std::vector<UsableNode> nodes, std::shared_ptr<Connector> connector,
                          std::shared_ptr<Clock> clock, MpscSender<TaskResult> task_tx,
                          BroadcastSender<Event> event_tx, SharedFlag cancel, bool auto_switch,
                          std::uint64_t test_id, SpeedTestServer server) {
  auto outcome = std::make_unique<SpeedTestOutcome>();
  outcome->auto_switch = auto_switch;
  outcome->test_id = test_id;
  for (const UsableNode& node : nodes) {
    if (is_set(cancel)) break;
    auto work = measure_node_contained(node.outbound, connector, clock, cancel, server);
    const auto finished = co_await with_timeout(*clock, kNodeMeasureLimit, std::move(work));

    SpeedResult result{std::nullopt, std::nullopt, node.name, true};
    NodeProbe probe{std::nullopt, node.name, std::nullopt};
    if (finished && *finished) {
      const NodeMeasurement& m = **finished;
      result.timed_out = false;
      if (m.latency) result.latency_ms = latency_ms(*m.latency);
      result.throughput_mbps = probe.throughput_mbps = m.throughput_mbps;
      probe.latency = m.latency;
    }
    SpeedReport progress;
    progress.results.push_back(result);
    progress.done = outcome->results.size() + 1;
    progress.total = nodes.size();
    event_tx.send(Event{Event::SpeedReport{std::move(progress)}});
    outcome->probes.push_back(std::move(probe));
    outcome->results.push_back(std::move(result));
  }
  outcome->cancelled = is_set(cancel);
  outcome->pick = choose_node(outcome->probes);
  (void)task_tx.try_send(TaskResult{TaskResult::SpeedTestFinished{std::move(outcome)}});
}

}  // namespace

Task<void> speed_test_task(std::vector<UsableNode> nodes, std::shared_ptr<Connector> connector,
                           std::shared_ptr<Clock> clock, MpscSender<TaskResult> task_tx,
                           BroadcastSender<Event> event_tx, SharedFlag cancel, bool auto_switch,
                           std::uint64_t test_id, SpeedTestServer server) {
  try {
    // Every race of the test starts its sides on the test's own strand: Asio 1.22's race
    // must have finished starting them before one of them may complete.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto test = run_speed_test(std::move(nodes), std::move(connector), std::move(clock),
                               std::move(task_tx), std::move(event_tx), std::move(cancel),
                               auto_switch, test_id, std::move(server));
    co_await asio::co_spawn(strand, std::move(test), asio::use_awaitable);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarten: speed test stopped: %s\n", e.what());
  }
}

}  // namespace qm
