// Time to first byte of a fresh connection: connect, then one byte out and its echo back,
// straight to a loopback echo server and through the local proxy (SOCKS5 greeting and
// CONNECT in one send, the reply, then the byte), alternating in the same run. The proxy
// runs on the full run time (or QM_THREADS contexts); its tunnels are dialled by the direct loopback connector.
//   direct_us, proxy_us  medians over every connection
//   ratio                proxy / direct
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "loopback_peer.hpp"
#include "support/direct_connector.hpp"

namespace {

using namespace qm::bench;
constexpr int kConnections = 2000;

// Answers each connection's first byte with itself, then closes it; one at a time.
class EchoOnce {
 public:
  EchoOnce() : listener_(listen_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char byte = 0;
        if (recv_all(fd, &byte, 1)) send_all(fd, &byte, 1);
        ::close(fd);
      }
    });
  }
  ~EchoOnce() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Microseconds from the connect to the echoed byte; negative when anything failed.
double first_byte(std::uint16_t connect_to, std::optional<std::uint16_t> socks_target) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_loopback(connect_to);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = !socks_target || socks5_connect(fd, *socks_target);
  char byte = 'x';
  ok = ok && send_all(fd, &byte, 1) && recv_all(fd, &byte, 1);
  const double took = seconds_since(start) * 1e6;
  ::close(fd);
  return ok ? took : -1;
}

double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_FirstByte(benchmark::State& state) {
  EchoOnce echo;
  const char* threads = std::getenv("QM_THREADS");
  qm::Runtime rt(threads ? static_cast<unsigned>(std::atoi(threads)) : qm::Runtime::default_threads());
  asio::ip::tcp::acceptor listener(rt.executor(0), {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t proxy_port = listener.local_endpoint().port();
  auto handle = qm::InboundProxy::start(std::move(listener), qm::Outbound{},
                                        std::make_shared<qm::test::DirectConnector>(), rt.placement());
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    for (int i = 0; i < kConnections; ++i) {
      const double d = first_byte(echo.port(), std::nullopt);
      const double p = first_byte(proxy_port, echo.port());
      if (d < 0 || p < 0) {
        state.SkipWithError("a connection failed");
        break;
      }
      direct.push_back(d);
      proxied.push_back(p);
    }
  }
  std::move(handle).stop();
  if (direct.empty()) return;
  const double d = median(direct), p = median(proxied);
  state.counters["direct_us"] = d;
  state.counters["proxy_us"] = p;
  state.counters["ratio"] = p / d;
}
BENCHMARK(BM_FirstByte)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
