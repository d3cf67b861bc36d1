#pragma once
// The speed test: node after node, three timed transport handshakes and, for a node quick
// enough, a fixed download through it; a progress report after each node; at the end the
// choice of node, handed to the engine loop as a TaskResult. The engine's cancel flag is
// looked at before each node, each handshake, the download and each read of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/messages.hpp"
#include "core/model/node.hpp"
#include "core/model/time.hpp"
#include "core/ports/ports.hpp"
#include "core/run/channels.hpp"
#include "core/run/guarded.hpp"

namespace qm {

inline constexpr int kLatencyProbes = 3;
inline constexpr Duration kLatencyProbeLimit = std::chrono::seconds(3);
inline constexpr Duration kThroughputLimit = std::chrono::seconds(5);
inline constexpr Duration kNodeMeasureLimit = std::chrono::seconds(30);
inline constexpr std::size_t kDownloadBytes = 10'485'760;
inline constexpr std::size_t kDownloadReadSize = 65'536;
// A server that ends the stream early still gives a figure once this much has arrived.
inline constexpr std::size_t kShortestDownload = 65'536;
inline constexpr Duration kShortestElapsed = std::chrono::milliseconds(1);

// Where the download goes: a plain HTTP service that answers the path with at least
// kDownloadBytes bytes. Tests point it at a server of their own.
struct SpeedTestServer {
  std::string host = "speed.cloudflare.com";
  std::uint16_t port = 80;
  std::string path = "/__down?bytes=10485760";
};

// The request as one text: the Host line carries the server's host.
std::string download_request(const SpeedTestServer& server);

enum class ThroughputError : std::uint8_t {
  Write = 0,      // writing or flushing the request failed
  Read = 1,       // a read failed, or the stream ended before kShortestDownload bytes
  Cancelled = 2,
  Dial = 3,       // Connector::connect failed
};

struct NodeMeasurement {
  std::optional<double> throughput_mbps;
  std::optional<Duration> latency;
  bool operator==(const NodeMeasurement&) const = default;
};

// One transport handshake through the node; how long it took.
Task<std::expected<Duration, ConnectError>> speed_probe_task(std::shared_ptr<Connector> connector,
                                                             Outbound outbound);

// The download through the node, in megabits per second. Every byte after the request
// counts, the response head included; the elapsed time is read from the clock.
Task<std::expected<double, ThroughputError>> measure_throughput(Outbound outbound,
                                                                std::shared_ptr<Connector> connector,
                                                                std::shared_ptr<Clock> clock,
                                                                SharedFlag cancel,
                                                                SpeedTestServer server = {});

// Up to three handshakes (each within 3 s), the lower median as the latency, and the
// download (within 5 s) when that latency is at most 800 ms.
Task<NodeMeasurement> measure_node(Outbound outbound, std::shared_ptr<Connector> connector,
                                   std::shared_ptr<Clock> clock, SharedFlag cancel,
                                   SpeedTestServer server = {});

// The test itself. Progress reports go to event_tx (no receiver is fine), the outcome with
// the given test_id and auto_switch to task_tx, also when cancelled.
Task<void> speed_test_task(std::vector<UsableNode> nodes, std::shared_ptr<Connector> connector,
                           std::shared_ptr<Clock> clock, MpscSender<TaskResult> task_tx,
                           BroadcastSender<Event> event_tx, SharedFlag cancel, bool auto_switch,
                           std::uint64_t test_id, SpeedTestServer server = {});

}  // namespace qm
