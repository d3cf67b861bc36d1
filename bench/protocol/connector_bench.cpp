// The connector on the whole product path, each side in a process of its own:
//   curl → local proxy + TransportConnector (this process) → test node (child) → source (child)
// against plain loopback TCP from curl to the same source in the same run.
//  1. one 1 GiB download per node kind (tls, tls+vision, reality+vision): throughput and the
//     ratio to plain loopback; CPU seconds per GiB of this process beside the node's;
//  2. per node kind, time to the first byte of a fresh request (medians, interleaved in one
//     run): straight to the source (TCP connect, request, first byte); a bare TCP connect and
//     TLS (or REALITY) handshake of our client to the node; the request through the local
//     proxy (connect, SOCKS5 greeting and CONNECT in one send, the reply, the request, the
//     first byte); and the same tunnel opened by the connector alone. The goal: through the
//     proxy within 1.2 times the bare handshake plus one request round trip, which on one
//     machine is the direct request (the node makes that connection and request itself);
//  3. memory per open idle tunnel with 1,000 held (RSS delta / 1,000).
//
//   bench_connector [MiB per transfer, default 1024; 0: skip 1] [tunnels, default 1000; 0: skip 3]
//                   [requests per first-byte median, default 101]

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "../core/loopback_peer.hpp"
#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "hold_like_relay.hpp"
#include "protocol/connector/transport_connector.hpp"
#include "protocol/connector/transport_reality.hpp"
#include "support/connector_node.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace qm;
using Steady = std::chrono::steady_clock;
using bench::seconds_since;

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 14 and 15 of the file (utime, stime); the list starts at field 3.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A child process running `serve` after it has written a port to the parent; it ends when
// the parent closes the pipe (or ends).
struct Child {
  pid_t pid = -1;
  int control = -1;  // the parent's end; closing it ends the child
  std::uint16_t port = 0;

  template <class Serve>
  static Child start(Serve serve) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(1);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // Another child's control end held here would keep that child from ever seeing its end.
      for (int fd : controls()) ::close(fd);
      serve(up[1], down[0]);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    child.control = down[1];
    controls().push_back(down[1]);
    if (::read(up[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
    ::close(up[0]);
    return child;
  }
  static std::vector<int>& controls() {
    static std::vector<int> all;
    return all;
  }
  void stop() {
    if (pid <= 0) return;
    ::close(control);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

void wait_for_parent(int fd) {
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

// The source: answers every request with a body of the length its path names ("/<bytes>"),
// one thread per connection, from one block written again and again. Each thread accepts
// one connection and starts the thread for the next before it serves its own, so a fresh
// connection finds a thread already waiting and never waits for one to start (which on a
// busy machine costs milliseconds, and would be counted in every first byte).
void accept_and_serve(int listener) {
  static const std::vector<char> block(1 << 20, 'q');
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::thread(accept_and_serve, listener).detach();
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto slash = head.find('/');
  long long left = std::atoll(head.c_str() + slash + 1);
  const std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", left);
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  while (left > 0) {
    const ssize_t n = ::send(fd, block.data(), static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size()))), MSG_NOSIGNAL);
    if (n <= 0) break;
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

void serve_source(int port_fd, int control_fd) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1024);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  (void)!::write(port_fd, &port, sizeof port);
  std::thread(accept_and_serve, listener).detach();
  wait_for_parent(control_fd);
}

class LocalProxy {
 public:
  LocalProxy(Runtime& rt, Outbound outbound, std::shared_ptr<Connector> connector) {
    asio::ip::tcp::acceptor listener(rt.executor(0), {asio::ip::address_v4::loopback(), 0});
    port_ = listener.local_endpoint().port();
    handle_.emplace(InboundProxy::start(std::move(listener), std::move(outbound), std::move(connector), rt.placement()));
  }
  ~LocalProxy() { std::move(*handle_).stop(); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::optional<InboundHandle> handle_;
};

// Bytes curl downloaded, with the proxy arguments given (none: straight to the source).
long long curl_download(const std::string& proxy, std::uint16_t source, long long bytes) {
  const std::string command = fmt::format("curl -s --max-time 300 {} -o /dev/null -w '%{{size_download}}' http://127.0.0.1:{}/{}",
                                          proxy, source, bytes);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char out[64] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  out[n] = 0;
  return std::atoll(out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds from the connect to the first byte of the source's answer to "GET /1", straight or
// through the local proxy's SOCKS5; negative when anything failed.
double request_first_byte(std::uint16_t source, std::optional<std::uint16_t> proxy) {
  const auto start = Steady::now();
  const int fd = bench::connect_loopback(proxy ? *proxy : source);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n";
  char first = 0;
  const bool ok = (!proxy || bench::socks5_connect(fd, source)) && bench::send_all(fd, request.data(), request.size()) &&
                  bench::recv_all(fd, &first, 1);
  const double took = seconds_since(start);
  ::close(fd);
  return ok ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int tunnels = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int requests = argc > 3 ? std::max(1, std::atoi(argv[3])) : 101;
  const long long bytes = mib << 20;
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  test::TempFolder dir;
  test::TestPki pki(dir.path());
  (void)pki.ca_cert();
  (void)pki.identity(test::KeyKind::EcdsaP256);
  ::setenv("SSL_CERT_FILE", pki.ca_cert().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");

  // The children are forked before this process starts any thread.
  Child source = Child::start(serve_source);
  struct NodeChild {
    test::NodeKind kind;
    Outbound outbound;
    Child child;
  };
  std::vector<NodeChild> nodes;
  for (test::NodeKind kind : {test::NodeKind::Tls, test::NodeKind::TlsVision, test::NodeKind::RealityVision}) {
    // The node is built in the child; its outbound comes back through a second pipe.
    int out[2];
    if (::pipe(out) != 0) return 1;
    Child child = Child::start([&](int port_fd, int control_fd) {
      ::close(out[0]);
      test::ConnectorNode node(kind, pki, dir.path(), test::node::Misbehave::None, false);
      if (!node.ready()) return;
      const Outbound o = node.outbound();
      const std::string key = o.reality ? o.reality->public_key : "";
      (void)!::write(out[1], key.data(), key.size());
      ::close(out[1]);
      const std::uint16_t port = node.port();
      (void)!::write(port_fd, &port, sizeof port);
      wait_for_parent(control_fd);
    });
    ::close(out[1]);
    std::string key(64, '\0');
    const ssize_t got = ::read(out[0], key.data(), key.size());
    ::close(out[0]);
    if (child.port == 0) {
      std::fprintf(stderr, "the %s node did not start\n", test::node_kind_name(kind));
      return 1;
    }
    Outbound o;
    o.address = "127.0.0.1";
    o.port = child.port;
    o.id = test::kNodeUser;
    o.flow = test::has_vision(kind) ? "xtls-rprx-vision" : "";
    if (test::is_reality(kind)) {
      o.security = Security::Reality;
      o.reality = RealitySettings{key.substr(0, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), test::kNodeShortId,
                                  "localhost", std::nullopt, std::nullopt};
    } else {
      o.security = Security::Tls;
      o.tls = TlsSettings{"localhost", {}, std::nullopt};
    }
    nodes.push_back({kind, o, child});
  }

  auto connector = std::make_shared<transport::TransportConnector>();
  Runtime rt(4);

  // ---- 1. Throughput and CPU ----
  if (mib > 0) {
    std::printf("1 GiB-class download, %lld MiB per transfer\n", mib);
    std::printf("%-16s %10s %7s %18s %18s\n", "path", "MB/s", "ratio", "client cpu-s/GiB", "node cpu-s/GiB");
    auto start = Steady::now();
    long long got = curl_download("", source.port, bytes);
    const double plain_rate = static_cast<double>(got) / seconds_since(start) / 1e6;
    if (got != bytes) std::fprintf(stderr, "plain: short transfer %lld\n", got);
    std::printf("%-16s %10.0f %7.2f %18s %18s\n", "plain loopback", plain_rate, 1.0, "-", "-");
    const double gib = static_cast<double>(bytes) / static_cast<double>(1ll << 30);
    for (auto& n : nodes) {
      LocalProxy proxy(rt, n.outbound, connector);
      const double client_cpu = self_cpu_seconds();
      const double node_cpu = process_cpu_seconds(n.child.pid);
      start = Steady::now();
      got = curl_download(fmt::format("--socks5-hostname 127.0.0.1:{}", proxy.port()), source.port, bytes);
      const double took = seconds_since(start);
      const double client = (self_cpu_seconds() - client_cpu) / gib;
      const double node = (process_cpu_seconds(n.child.pid) - node_cpu) / gib;
      if (got != bytes) std::fprintf(stderr, "%s: short transfer %lld\n", test::node_kind_name(n.kind), got);
      const double rate = static_cast<double>(got) / took / 1e6;
      std::printf("%-16s %10.0f %7.2f %18.2f %18.2f\n", test::node_kind_name(n.kind), rate, rate / plain_rate, client, node);
    }
  }

  // ---- 2. Time to first byte ----
  test::Runtime trt(1);
  std::printf("\ntime to first byte, ms, medians of %d fresh requests each, interleaved\n", requests);
  std::printf("%-16s %8s %8s %8s %10s %11s %14s\n", "node", "direct", "bare hs", "proxy", "connector", "proxy/bare",
              "proxy/(bare+d)");
  for (auto& n : nodes) {
    LocalProxy proxy(rt, n.outbound, connector);
    std::vector<double> direct, bare, proxied, connected;
    for (int i = 0; i < requests; ++i) {
      direct.push_back(request_first_byte(source.port, std::nullopt));
      bare.push_back(trt.run([&]() -> Task<double> {
        const auto t0 = Steady::now();
        // Two awaits, not one inside ?: (g++ 12 destroys such a result twice).
        if (n.outbound.security == Security::Reality) {
          auto r = co_await transport::reality_connect(n.outbound);
          co_return r ? seconds_since(t0) : -1.0;
        }
        auto r = co_await transport::tls_connect(n.outbound);
        co_return r ? seconds_since(t0) : -1.0;
      }()));
      proxied.push_back(request_first_byte(source.port, proxy.port()));
      connected.push_back(trt.run([&]() -> Task<double> {
        const auto t0 = Steady::now();
        const Target target{"127.0.0.1", source.port};
        auto tunnel = co_await connector->connect(n.outbound, target);
        if (!tunnel) co_return -1.0;
        const std::string request = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await tunnel->stream->write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
        std::array<std::uint8_t, 256> buf{};
        auto got = co_await tunnel->stream->read(buf);
        co_return got && *got > 0 ? seconds_since(t0) : -1.0;
      }()));
    }
    for (const auto* v : {&direct, &bare, &proxied, &connected}) {
      if (std::any_of(v->begin(), v->end(), [](double x) { return x < 0; })) {
        std::fprintf(stderr, "%s: a first-byte request failed\n", test::node_kind_name(n.kind));
      }
    }
    const double d = median(direct) * 1e3, b = median(bare) * 1e3, p = median(proxied) * 1e3,
                 c = median(connected) * 1e3;
    std::printf("%-16s %8.3f %8.3f %8.3f %10.3f %11.2f %14.2f\n", test::node_kind_name(n.kind), d, b, p, c, p / b,
                p / (b + d));
  }

  // ---- 3. Memory per idle tunnel ----
  if (tunnels > 0) {
    // Every tunnel stays open to the end, so each batch is measured on fresh memory; each is
    // held as the relay holds it, waiting to read.
    for (auto& n : {nodes[0], nodes[1]}) {
      auto open_some = [&](int count) {
        for (int i = 0; i < count; ++i) {
          auto stream = trt.run([&]() -> Task<std::unique_ptr<TunnelStream>> {
            const Target target{"127.0.0.1", source.port};
            auto tunnel = co_await connector->connect(n.outbound, target);
            if (!tunnel) co_return nullptr;
            // The request goes out; the destination waits for a request line that never comes.
            co_await tunnel->stream->write({});
            co_return std::move(tunnel->stream);
          }());
          if (!stream) {
            std::fprintf(stderr, "tunnel %d failed\n", i);
            return false;
          }
          asio::co_spawn(trt.executor(), bench::hold_like_relay(std::move(stream)), asio::detached);
        }
        return true;
      };
      if (!open_some(20)) return 1;
      const long before = rss_kib();
      if (!open_some(tunnels)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long after = rss_kib();
      std::printf("idle tunnels (%s): %d held, %.1f KiB each (RSS %ld -> %ld KiB)\n", test::node_kind_name(n.kind), tunnels,
                  static_cast<double>(after - before) / tunnels, before, after);
    }
  }

  source.stop();
  for (auto& n : nodes) n.child.stop();
  return 0;
}
