// XHTTP against the plain TLS path in one run: 1 GiB down and 1 GiB up through each mode
// (packet-up, stream-up, stream-one) and through a bare TlsStream to the same kind of node,
// with the client's throughput and its CPU seconds per GiB, each as a ratio to the TLS path
// (goals: stream-up and stream-one >= 0.7, packet-up >= 0.4); then the same transfers,
// smaller, through a relay that delays each direction by half a round trip of 0, 50 and
// 150 ms (goal at 150 ms: every mode >= 0.5 of the TLS path); then the client's memory per
// idle tunnel with 500 tunnels of each kind held open. The nodes and the relays run in a
// child process, so the client's CPU and memory are its own.
//
//   bench_xhttp_throughput [MiB per transfer, default 1024] [idle tunnels, default 500]
//                          [MiB per delayed transfer, default 128]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "delay_relay.hpp"
#include "hold_like_relay.hpp"
#include "protocol/tls/handshake.hpp"
#include "protocol/xhttp/session.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"
#include "support/xhttp/xhttp_node.hpp"
#include "tls_client_common.hpp"

namespace {

using namespace qm;
using test::node::NodeStream;

// The node's side of one transfer: 'D' + 8-byte size: send that many bytes, then end;
// 'U' + size: take that many, answer one byte, then end.
void serve_bulk(NodeStream& stream) {
  std::uint8_t request[9];
  std::size_t got = 0;
  while (got < sizeof request) {
    const auto n = stream.read(request + got, sizeof request - got);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t size = 0;
  for (int i = 1; i < 9; ++i) size = size << 8 | request[i];
  std::vector<std::uint8_t> block(256 << 10, 0x5A);
  if (request[0] == 'D') {
    while (size > 0) {
      const auto n = std::min<std::uint64_t>(size, block.size());
      if (!stream.write_all(block.data(), n)) return;
      size -= n;
    }
  } else {
    while (size > 0) {
      const auto n = stream.read(block.data(), std::min<std::uint64_t>(size, block.size()));
      if (n <= 0) return;
      size -= static_cast<std::uint64_t>(n);
    }
    const std::uint8_t ack = 1;
    stream.write_all(&ack, 1);
  }
  stream.shutdown_write();
  while (stream.read(block.data(), block.size()) > 0) {
  }
}

struct Ports {
  std::uint16_t tls = 0;
  std::uint16_t xhttp = 0;
};

constexpr int kRoundTripsMs[] = {0, 50, 150};
constexpr std::size_t kRoundTrips = std::size(kRoundTripsMs);

struct NodePorts {
  Ports direct;
  Ports delayed[kRoundTrips];  // through a delay relay, one per round trip
};

// Forks the nodes, and the delay relays in front of them, into a child that runs until the
// pipe to it closes.
pid_t start_nodes(const test::TestIdentity& id, NodePorts& ports, int& keep_alive) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    test::node::TestNodeOptions tls;
    tls.cert_pem = id.cert;
    tls.key_pem = id.key;
    tls.handler = [](NodeStream& s, const test::node::FrontInfo&) { serve_bulk(s); };
    auto tls_node = test::node::TestNode::start(tls);
    test::XhttpNodeOptions xo;
    xo.front.cert_pem = id.cert;
    xo.front.key_pem = id.key;
    xo.handler = [](test::JoinedStream& s) { serve_bulk(s); };
    // Like the HTTP/2 servers nodes run, a larger receive window than the protocol's default
    // for what clients upload.
    xo.receive_window = 4u << 20;
    test::XhttpNode xhttp_node(xo);
    NodePorts p;
    p.direct = {tls_node ? tls_node->port() : std::uint16_t{0}, xhttp_node.port()};
    asio::io_context relay_io(1);
    std::vector<std::unique_ptr<bench::DelayRelay>> relays;
    for (std::size_t i = 0; i < kRoundTrips; ++i) {
      const std::chrono::milliseconds rtt(kRoundTripsMs[i]);
      relays.push_back(std::make_unique<bench::DelayRelay>(relay_io, p.direct.tls, rtt));
      relays.push_back(std::make_unique<bench::DelayRelay>(relay_io, p.direct.xhttp, rtt));
      p.delayed[i] = {relays[relays.size() - 2]->port(), relays.back()->port()};
    }
    std::thread relay_thread([&] { relay_io.run(); });
    (void)!::write(up[1], &p, sizeof p);
    char c;
    while (::read(down[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  if (::read(up[0], &ports, sizeof ports) != sizeof ports) return -1;
  keep_alive = down[1];
  return pid;
}

xhttp::XhttpSession bench_session() {
  auto options = xhttp::parse_xhttp_options(XhttpSettings{"/xh/", std::nullopt, std::nullopt, XhttpMode::Auto});
  return *xhttp::new_xhttp_session(*options, "localhost", "127.0.0.1");
}

// One tunnel of the kind: the TLS path (mode none) or XHTTP in the mode.
Task<std::unique_ptr<TunnelStream>> open_tunnel(const Ports& ports, std::optional<XhttpMode> mode) {
  auto tls = co_await bench::our_tls_connect(mode ? ports.xhttp : ports.tls);
  if (!tls || !mode) co_return std::move(tls);
  auto x = co_await xhttp::xhttp_connect(bench_session(), *mode, std::move(tls));
  if (!x) {
    std::fprintf(stderr, "xhttp: %s\n", x.error().display().c_str());
    co_return nullptr;
  }
  co_return std::move(*x);
}

struct Transfer {
  long long moved = -1;  // bytes, or -1 when the transfer failed
  double seconds = 0;    // from the open tunnel to the end, set-up left out
};

Transfer transfer(const Ports& ports, std::optional<XhttpMode> mode, char direction, std::uint64_t size) {
  asio::io_context io(1);
  Transfer result;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto tunnel = co_await open_tunnel(ports, mode);
    if (!tunnel) co_return;
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t request[9] = {static_cast<std::uint8_t>(direction)};
    for (int i = 0; i < 8; ++i) request[8 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    if (!co_await tunnel->write(request) || !co_await tunnel->flush()) co_return;
    std::vector<std::uint8_t> buf(256 << 10, 0xA5);
    long long total = 0;
    if (direction == 'U') {
      for (std::uint64_t left = size; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, buf.size());
        if (!co_await tunnel->write({buf.data(), n}) || !co_await tunnel->flush()) co_return;
        left -= n;
        total += static_cast<long long>(n);
      }
    }
    for (;;) {
      auto n = co_await tunnel->read(buf);
      if (!n || *n == 0) break;
      if (direction == 'D') total += static_cast<long long>(*n);
    }
    result.moved = total;
    result.seconds = bench::seconds_since(start);
  }, asio::detached);
  io.run();
  return result;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Client memory per idle tunnel with `count` of them open, in KiB.
double idle_kib_per_tunnel(const Ports& ports, std::optional<XhttpMode> mode, int count) {
  asio::io_context io(1);
  const long before = resident_kib();
  long after = before;
  int opened = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (int i = 0; i < count; ++i) {
      auto t = co_await open_tunnel(ports, mode);
      if (!t) co_return;
      // Held as the relay holds it, waiting to read.
      asio::co_spawn(io, bench::hold_like_relay(std::move(t)), asio::detached);
      ++opened;
    }
    // Let every session settle (SETTINGS exchanged, heads answered) before measuring.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await settle.async_wait(asio::use_awaitable);
    after = resident_kib();
    io.stop();  // the held tunnels go with the context
  }, asio::detached);
  io.run();
  if (opened != count) return -1;
  return static_cast<double>(after - before) / count;
}

// Runs the measurement in a fork of its own, so that memory another measurement freed (kept
// by the allocator) does not hide what this one takes.
double in_own_process(const std::function<double()>& measure) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const double value = measure();
    (void)!::write(out[1], &value, sizeof value);
    ::_exit(0);
  }
  ::close(out[1]);
  double value = -1;
  if (::read(out[0], &value, sizeof value) != sizeof value) value = -1;
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return value;
}

const char* name_of(std::optional<XhttpMode> mode) { return mode ? to_text(*mode).data() : "tcp tls"; }

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 500;
  const long long delayed_mib = argc > 3 ? std::atoll(argv[3]) : 128;
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto id = pki.identity(test::KeyKind::EcdsaP256);
  NodePorts node_ports;
  int keep_alive = -1;
  const pid_t child = start_nodes(id, node_ports, keep_alive);
  if (child < 0 || node_ports.direct.tls == 0) {
    std::fprintf(stderr, "nodes did not start\n");
    return 1;
  }
  const Ports& ports = node_ports.direct;
  const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  const std::optional<XhttpMode> paths[] = {std::nullopt, XhttpMode::StreamOne, XhttpMode::StreamUp,
                                            XhttpMode::PacketUp};
  int status = 0;
  for (char direction : {'D', 'U'}) {
    std::printf("%s %lld MiB\n", direction == 'D' ? "download" : "upload", mib);
    std::printf("  %-11s %9s %6s %14s %6s\n", "path", "MB/s", "ratio", "cpu-s per GiB", "ratio");
    double base_rate = 0, base_cpu = 0;
    for (const auto& path : paths) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu0 = bench::thread_cpu_seconds();
      const Transfer t = transfer(ports, path, direction, size);
      const double wall = bench::seconds_since(start);
      const double cpu = bench::thread_cpu_seconds() - cpu0;
      if (t.moved != static_cast<long long>(size)) {
        std::fprintf(stderr, "%s: short transfer (%lld bytes)\n", name_of(path), t.moved);
        status = 1;
        continue;
      }
      const double rate = static_cast<double>(size) / wall / 1e6;
      const double cpu_per_gib = cpu / (static_cast<double>(size) / (1 << 30));
      if (!path) base_rate = rate, base_cpu = cpu_per_gib;
      std::printf("  %-11s %9.0f %6.2f %14.2f %6.2f\n", name_of(path), rate, rate / base_rate, cpu_per_gib,
                  cpu_per_gib / base_cpu);
    }
  }
  const std::uint64_t delayed_size = static_cast<std::uint64_t>(delayed_mib) << 20;
  std::printf("through the delay relay (a path window of %zu MiB), %lld MiB per transfer\n",
              bench::kPathWindow >> 20, delayed_mib);
  std::printf("  %-8s %-11s %10s %6s %10s %6s\n", "rtt", "path", "down MB/s", "ratio", "up MB/s", "ratio");
  for (std::size_t r = 0; r < kRoundTrips; ++r) {
    double base[2] = {0, 0};
    for (const auto& path : paths) {
      double rate[2] = {0, 0};
      for (int d = 0; d < 2; ++d) {
        const Transfer t = transfer(node_ports.delayed[r], path, d == 0 ? 'D' : 'U', delayed_size);
        if (t.moved != static_cast<long long>(delayed_size)) {
          std::fprintf(stderr, "%d ms %s: short transfer (%lld bytes)\n", kRoundTripsMs[r], name_of(path), t.moved);
          status = 1;
          continue;
        }
        rate[d] = static_cast<double>(delayed_size) / t.seconds / 1e6;
        if (!path) base[d] = rate[d];
      }
      std::printf("  %4d ms  %-11s %10.1f %6.2f %10.1f %6.2f\n", kRoundTripsMs[r], name_of(path), rate[0],
                  base[0] > 0 ? rate[0] / base[0] : 0.0, rate[1], base[1] > 0 ? rate[1] / base[1] : 0.0);
    }
  }
  std::printf("idle tunnels: %d held\n  %-11s %14s\n", idle, "path", "KiB per tunnel");
  for (const auto& path : paths) {
    const double kib = in_own_process([&] { return idle_kib_per_tunnel(ports, path, idle); });
    std::printf("  %-11s %14.1f\n", name_of(path), kib);
  }
  ::close(keep_alive);
  ::waitpid(child, nullptr, 0);
  return status;
}
