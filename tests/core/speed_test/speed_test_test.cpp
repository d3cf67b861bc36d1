#include "core/speed_test/speed_test.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <gtest/gtest.h>

#include "core/engine/node_choice.hpp"
#include "support/direct_connector.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/paced_connector.hpp"
#include "support/run.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::DownloadScript;
using test::probe_fails;
using test::probe_ok;
using test::ProbeStep;

constexpr std::size_t k64K = 65'536;

UsableNode node(const std::string& name) {
  Outbound outbound;
  outbound.address = name;
  return {name, outbound};
}

// The download at one 64 KiB chunk per `pace`: 160 reads for the whole 10 MiB.
DownloadScript full_download(Duration pace) { return DownloadScript{.pace = pace}; }

double mbps(std::size_t bytes, Duration elapsed) {
  return static_cast<double>(bytes) * 8.0 / std::chrono::duration<double>(elapsed).count() / 1e6;
}

// Drives a private io_context on the test thread and moves the manual clock in 1 ms steps
// until the work is done, so every figure is exact and nothing depends on real time.
struct SpeedTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::PacedConnector> connector = std::make_shared<test::PacedConnector>(clock);
  SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
  SpeedTestServer server{"speed.example", 80, "/__down?bytes=10485760"};
  std::vector<SpeedReport> progress;

  template <class T>
  T drive(Task<T> work) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      if (!e) result = std::move(value);
    });
    for (int step = 0; step < 200'000; ++step) {
      io.restart();
      io.poll();
      if (result) return std::move(*result);
      clock->advance(1ms);
    }
    ADD_FAILURE() << "the work never finished";
    return T{};
  }

  std::unique_ptr<SpeedTestOutcome> run(std::vector<UsableNode> nodes, bool auto_switch = false) {
    auto [task_tx, task_rx] = make_mpsc<TaskResult>(io.get_executor(), kUnbounded);
    auto [event_tx, event_rx] = make_broadcast<Event>(io.get_executor(), 512);
    auto results = std::make_shared<MpscReceiver<TaskResult>>(std::move(task_rx));
    auto test = speed_test_task(std::move(nodes), connector, clock, std::move(task_tx),
                                std::move(event_tx), cancel, auto_switch, 7, server);
    asio::co_spawn(io, std::move(test), asio::detached);
    auto outcome = drive([results]() -> Task<std::unique_ptr<SpeedTestOutcome>> {
      auto got = co_await results->recv();
      if (!got) co_return nullptr;
      co_return std::move(std::get<TaskResult::SpeedTestFinished>(got->value).outcome);
    }());
    while (auto event = event_rx.try_recv()) {
      progress.push_back(std::get<Event::SpeedReport>(event->value).report);
    }
    return outcome;
  }
};

TEST_F(SpeedTest, EmptyListReportsAtOnce) {
  auto outcome = run({}, true);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->results.empty());
  EXPECT_TRUE(outcome->probes.empty());
  EXPECT_FALSE(outcome->pick);
  EXPECT_TRUE(outcome->auto_switch);
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(outcome->test_id, 7u);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(clock->sleeping(), 0u);
}

TEST_F(SpeedTest, MeasuresEachNodeReportsProgressAndPicks) {
  connector->script("N1", {{probe_ok(40ms)}, full_download(10ms)});
  connector->script("N2", {{probe_ok(300ms)}, full_download(5ms)});
  connector->script("N3", {{probe_ok(900ms)}, full_download(1ms)});
  auto outcome = run({node("N1"), node("N2"), node("N3")});
  ASSERT_TRUE(outcome);

  const double n1 = mbps(10'485'760, 1600ms), n2 = mbps(10'485'760, 800ms);
  const std::vector<SpeedResult> expected = {
      {40, n1, "N1", false}, {300, n2, "N2", false}, {900, std::nullopt, "N3", false}};
  EXPECT_EQ(outcome->results, expected);
  EXPECT_EQ(outcome->probes,
            (std::vector<NodeProbe>{{n1, "N1", 40ms}, {n2, "N2", 300ms}, {std::nullopt, "N3", 900ms}}));
  EXPECT_FALSE(outcome->cancelled);
  ASSERT_TRUE(outcome->pick);
  EXPECT_EQ(outcome->pick->name, "N2");
  EXPECT_EQ(outcome->pick->detail, "N2: latency 300ms / throughput 104.9Mbps");

  // One report per node, holding just that node.
  ASSERT_EQ(progress.size(), 3u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], (SpeedReport{{expected[i]}, std::nullopt, i + 1, 3, false, false}));
  }

  // Three handshakes each; a download only for the nodes of low latency, with this request.
  EXPECT_EQ(connector->probes("N1"), 3u);
  EXPECT_EQ(connector->probes("N3"), 3u);
  EXPECT_EQ(connector->connects("N3"), 0u);
  EXPECT_EQ(connector->requests(),
            std::vector<std::string>(2, "GET /__down?bytes=10485760 HTTP/1.1\r\nHost: speed.example\r\n"
                                        "Accept: */*\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(connector->targets(), std::vector<Target>(2, Target{"speed.example", 80}));

  // The report order the engine applies differs from the choice.
  rank_results(outcome->results);
  EXPECT_EQ(outcome->results[0].name, "N1");
}

TEST_F(SpeedTest, LatencyIsTheLowerMedianOfTheSamples) {
  struct Case {
    std::vector<ProbeStep> probes;
    std::optional<Duration> latency;
  };
  const Case cases[] = {
      {{probe_ok(120ms), probe_ok(90ms), probe_fails()}, 90ms},
      {{probe_ok(300ms), probe_ok(100ms), probe_ok(200ms)}, 200ms},
      {{probe_ok(4s), probe_ok(70ms), probe_ok(50ms)}, 50ms},  // the first is cut off at 3 s
      {{probe_fails(), probe_fails(), probe_ok(55ms)}, 55ms},
      {{probe_fails()}, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "case" + std::to_string(i++);
    connector->script(name, {c.probes, DownloadScript{.dial_error = ConnectError::Unreachable}});
    const auto measured = drive(measure_node(node(name).outbound, connector, clock, cancel, server));
    EXPECT_EQ(measured.latency, c.latency) << name;
    EXPECT_EQ(connector->probes(name), 3u) << name;
    // No latency, no download attempt.
    EXPECT_EQ(connector->connects(name), c.latency ? 1u : 0u) << name;
  }
}

TEST_F(SpeedTest, DownloadOnlyAtOrUnder800ms) {
  connector->script("at", {{ProbeStep{800ms, 10ms}}, full_download(1ms)});
  connector->script("over", {{ProbeStep{800ms + 1ns, 10ms}}, full_download(1ms)});
  EXPECT_TRUE(drive(measure_node(node("at").outbound, connector, clock, cancel, server)).throughput_mbps);
  const auto over = drive(measure_node(node("over").outbound, connector, clock, cancel, server));
  EXPECT_EQ(over, (NodeMeasurement{std::nullopt, 800ms + 1ns}));
  EXPECT_EQ(connector->connects("over"), 0u);
}

TEST_F(SpeedTest, ThroughputFiguresAndFailures) {
  struct Case {
    std::string name;
    DownloadScript download;
    std::expected<double, ThroughputError> expected;
  };
  const Case cases[] = {
      {"whole", full_download(1ms), mbps(10'485'760, 160ms)},
      // Ends early but with enough; the elapsed time is floored at 1 ms (about 524.3 Mbit/s).
      {"short", DownloadScript{.total = k64K}, mbps(k64K, 1ms)},
      {"too short", DownloadScript{.total = k64K - 1}, std::unexpected(ThroughputError::Read)},
      {"small chunks", DownloadScript{.total = 3 * k64K, .chunk = 1000, .pace = 1ms},
       mbps(3 * k64K, 198ms)},  // 197 reads of data, then the end
      {"dial", DownloadScript{.dial_error = ConnectError::Handshake},
       std::unexpected(ThroughputError::Dial)},
      {"write", DownloadScript{.write_fails = true}, std::unexpected(ThroughputError::Write)},
      {"read", DownloadScript{.pace = 1ms, .fail_read = 5}, std::unexpected(ThroughputError::Read)},
  };
  for (const auto& c : cases) {
    connector->script(c.name, {{}, c.download});
    const auto rate = drive(measure_throughput(node(c.name).outbound, connector, clock, cancel, server));
    ASSERT_EQ(rate.has_value(), c.expected.has_value()) << c.name;
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *c.expected) << c.name;
    } else {
      EXPECT_EQ(rate.error(), c.expected.error()) << c.name;
    }
  }
  cancel->store(true);
  connector->script("cancelled", {{}, full_download(1ms)});
  EXPECT_EQ(drive(measure_throughput(node("cancelled").outbound, connector, clock, cancel, server)),
            std::unexpected(ThroughputError::Cancelled));
  EXPECT_EQ(connector->connects("cancelled"), 0u);
}

TEST_F(SpeedTest, SlowDownloadIsCutOffAfterFiveSeconds) {
  connector->script("slow", {{probe_ok(20ms)}, full_download(100ms)});  // 16 s in all
  const auto measured = drive(measure_node(node("slow").outbound, connector, clock, cancel, server));
  EXPECT_EQ(measured, (NodeMeasurement{std::nullopt, 20ms}));
  EXPECT_LT(connector->reads("slow"), 60u);
}

TEST_F(SpeedTest, NodeOverItsThirtySecondsTimesOut) {
  // Handshakes that ignore their 3 s limit: 12 s each runs the node past 30 s.
  connector->script("stuck", {{ProbeStep{10ms, 12s, true}}, full_download(1ms)});
  connector->script("fine", {{probe_ok(60ms)}, full_download(1ms)});
  auto outcome = run({node("stuck"), node("fine")});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->results.size(), 2u);
  EXPECT_EQ(outcome->results[0], (SpeedResult{std::nullopt, std::nullopt, "stuck", true}));
  EXPECT_EQ(outcome->probes[0], (NodeProbe{std::nullopt, "stuck", std::nullopt}));
  EXPECT_EQ(outcome->pick->name, "fine");
  EXPECT_EQ(progress.size(), 2u);
}

// The flag is read before each node, each handshake, the download and each read.
TEST_F(SpeedTest, CancelBeforeTheFirstNode) {
  cancel->store(true);
  auto outcome = run({node("N1"), node("N2")});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_TRUE(outcome->results.empty());
  EXPECT_FALSE(outcome->pick);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(connector->probes("N1"), 0u);
}

TEST_F(SpeedTest, CancelDuringAHandshake) {
  for (const std::size_t during : {0u, 2u}) {
    connector = std::make_shared<test::PacedConnector>(clock);
    cancel->store(false);
    progress.clear();
    connector->script("N1", {{probe_ok(40ms)}, full_download(1ms)});
    connector->script("N2", {{probe_ok(10ms)}, full_download(1ms)});
    connector->on_probe([&, during](const std::string& address, std::size_t index) {
      if (address == "N1" && index == during) cancel->store(true);
    });
    auto outcome = run({node("N1"), node("N2")});
    ASSERT_TRUE(outcome);
    // The handshake under way runs to its end; no further one, no download, no next node.
    EXPECT_EQ(connector->probes("N1"), during + 1);
    EXPECT_EQ(connector->connects("N1"), 0u);
    EXPECT_EQ(connector->probes("N2"), 0u);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(outcome->results, (std::vector<SpeedResult>{{40, std::nullopt, "N1", false}}));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].done, 1u);
    EXPECT_EQ(progress[0].total, 2u);
    ASSERT_TRUE(outcome->pick);
    EXPECT_EQ(outcome->pick->detail, "N1: Latency fallback (throughput test failed)");
  }
}

TEST_F(SpeedTest, CancelDuringTheSecondDownload) {
  connector->script("N1", {{probe_ok(40ms)}, full_download(1ms)});
  connector->script("N2", {{probe_ok(30ms)}, full_download(1ms)});
  connector->script("N3", {{probe_ok(20ms)}, full_download(1ms)});
  connector->on_read([&](const std::string& address, std::size_t index) {
    if (address == "N2" && index == 2) cancel->store(true);
  });
  auto outcome = run({node("N1"), node("N2"), node("N3")});
  ASSERT_TRUE(outcome);
  // The read under way finishes; the next look at the flag ends the download.
  EXPECT_EQ(connector->reads("N2"), 3u);
  EXPECT_EQ(connector->probes("N3"), 0u);
  EXPECT_TRUE(outcome->cancelled);
  const double n1 = mbps(10'485'760, 160ms);
  EXPECT_EQ(outcome->results,
            (std::vector<SpeedResult>{{40, n1, "N1", false}, {30, std::nullopt, "N2", false}}));
  EXPECT_EQ(progress.size(), 2u);
  ASSERT_TRUE(outcome->pick);
  EXPECT_EQ(outcome->pick->name, "N1");
}

TEST_F(SpeedTest, CancelDuringTheLastNodeStillCountsAsCancelled) {
  connector->script("N1", {{probe_ok(40ms)}, full_download(1ms)});
  connector->on_read([&](const std::string&, std::size_t index) {
    if (index == 159) cancel->store(true);  // the last read of the download
  });
  auto outcome = run({node("N1")});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_TRUE(outcome->results[0].throughput_mbps);
  EXPECT_EQ(progress.size(), 1u);
}

// ---- Over a real TCP connection ----

// Answers one download request with a 200 head and `bytes` bytes, then closes; keeps the
// request heads it saw (a bare connect for a probe leaves an empty one).
class DownloadServer {
 public:
  explicit DownloadServer(std::size_t bytes)
      : server_([this, bytes](asio::ip::tcp::socket socket) { return serve(std::move(socket), bytes); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  Task<void> serve(asio::ip::tcp::socket socket, std::size_t bytes) {
    constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", kAsTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      heads_.emplace_back(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    reply.append(bytes, 'x');
    co_await asio::async_write(socket, asio::buffer(reply), kAsTuple);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  test::LoopbackServer server_;
};

TEST(SpeedTestNetwork, MeasuresThroughputOverARealTunnel) {
  DownloadServer origin(kDownloadBytes);
  test::Runtime rt;
  auto connector = std::make_shared<test::DirectConnector>();
  auto clock = std::make_shared<SystemClock>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [task_tx, task_rx] = make_mpsc<TaskResult>(rt.executor(), kUnbounded);
  auto [event_tx, event_rx] = make_broadcast<Event>(rt.executor(), 512);

  UsableNode loopback{"local", Outbound{}};
  loopback.outbound.address = "127.0.0.1";
  loopback.outbound.port = origin.port();
  const SpeedTestServer server{"127.0.0.1", origin.port(), "/__down?bytes=10485760"};
  asio::co_spawn(rt.io(),
                 speed_test_task({loopback}, connector, clock, std::move(task_tx), std::move(event_tx),
                                 cancel, false, 1, server),
                 asio::detached);
  auto outcome = rt.run([&]() -> Task<std::unique_ptr<SpeedTestOutcome>> {
    auto got = co_await task_rx.recv();
    co_return std::move(std::get<TaskResult::SpeedTestFinished>(got->value).outcome);
  }());

  ASSERT_EQ(outcome->results.size(), 1u);
  const SpeedResult& result = outcome->results[0];
  EXPECT_FALSE(result.timed_out);
  ASSERT_TRUE(result.latency_ms);
  ASSERT_TRUE(result.throughput_mbps);
  EXPECT_GT(*result.throughput_mbps, 0.0);
  EXPECT_EQ(outcome->pick->name, "local");
  const auto heads = origin.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads.back(), "GET /__down?bytes=10485760 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                          "Connection: close\r\n\r\n");
  std::printf("loopback download: %.1f Mbit/s, handshake %llu ms\n", *result.throughput_mbps,
              static_cast<unsigned long long>(*result.latency_ms));
}

}  // namespace
}  // namespace qm
