// Many SOCKS5 clients held open through the local proxy at once, each having echoed a small
// message through its tunnel (the direct loopback connector) to an echo server. The clients
// and the echo server run in processes of their own; the proxy's process reports its
// resident memory growth per held connection and how many connections failed.
//
// The run uses 9,000 connections, not 10,000: the open-files limit here is 20,000 and cannot
// be raised, and the proxy holds two descriptors per relayed connection (client and tunnel).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <benchmark/benchmark.h>

#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "loopback_peer.hpp"
#include "support/direct_connector.hpp"
#include "support/loopback_server.hpp"

namespace {

using asio::ip::tcp;
using namespace qm::bench;
constexpr int kConnections = 9000;
constexpr int kConnecting = 200;  // clients in their handshake at one time
constexpr std::string_view kMessage = "a small message through the proxy\n";
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

[[noreturn]] void echo_process(int listener) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::v4(), listener);
  asio::co_spawn(io, [&]() -> qm::Task<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      asio::co_spawn(io, qm::test::echo_session(std::move(socket)), asio::detached);
    }
  }, asio::detached);
  io.run();
  ::_exit(0);
}

// Opens every connection, echoes the message on each and keeps them open until told to go.
[[noreturn]] void client_process(std::uint16_t proxy_port, std::uint16_t echo_port, int report, int wait_for) {
  char go = 0;
  if (::read(wait_for, &go, 1) != 1) ::_exit(1);
  asio::io_context io(1);
  std::vector<tcp::socket> held;
  held.reserve(kConnections);
  int next = 0, failed = 0;
  auto worker = [&]() -> qm::Task<void> {
    const std::uint8_t request[13] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo_port >> 8),
                                      static_cast<std::uint8_t>(echo_port & 0xff)};
    const std::uint8_t success[12] = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    while (next < kConnections) {
      ++next;
      tcp::socket socket(io);
      std::uint8_t reply[12];
      char echoed[kMessage.size()];
      auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), proxy_port}, kAsTuple);
      bool ok = !ec;
      if (ok) ok = !std::get<0>(co_await asio::async_write(socket, asio::buffer(request), kAsTuple));
      if (ok) ok = !std::get<0>(co_await asio::async_read(socket, asio::buffer(reply), kAsTuple));
      ok = ok && std::equal(reply, reply + 12, success);
      if (ok) ok = !std::get<0>(co_await asio::async_write(socket, asio::buffer(kMessage), kAsTuple));
      if (ok) ok = !std::get<0>(co_await asio::async_read(socket, asio::buffer(echoed), kAsTuple));
      ok = ok && std::string_view(echoed, sizeof echoed) == kMessage;
      if (ok) held.push_back(std::move(socket));
      else ++failed;
    }
  };
  for (int i = 0; i < kConnecting; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.run();
  const int result[2] = {static_cast<int>(held.size()), failed};
  if (::write(report, result, sizeof result) != sizeof result) ::_exit(1);
  if (::read(wait_for, &go, 1) != 1) ::_exit(1);
  ::_exit(0);
}

void BM_HeldSocksConnections(benchmark::State& state) {
  for (auto _ : state) {
    std::uint16_t echo_port = 0, proxy_port = 0;
    const int echo_listener = listen_loopback(echo_port);
    const int proxy_listener = listen_loopback(proxy_port);
    int to_client[2], from_client[2];
    if (echo_listener < 0 || proxy_listener < 0 || ::pipe(to_client) != 0 || ::pipe(from_client) != 0) {
      state.SkipWithError("set-up failed");
      return;
    }
    // Both children start before the proxy's threads exist.
    const pid_t echo = ::fork();
    if (echo == 0) {
      ::close(proxy_listener);
      echo_process(echo_listener);
    }
    const pid_t client = ::fork();
    if (client == 0) {
      ::close(proxy_listener);
      ::close(echo_listener);
      client_process(proxy_port, echo_port, from_client[1], to_client[0]);
    }
    ::close(echo_listener);

    int result[2] = {0, 0};
    long before = 0, after = 0;
    {
      qm::Runtime rt;
      auto handle = qm::InboundProxy::start(tcp::acceptor(rt.executor(0), tcp::v4(), proxy_listener), qm::Outbound{},
                                            std::make_shared<qm::test::DirectConnector>(), rt.placement());
      before = resident_bytes();
      const auto start = std::chrono::steady_clock::now();
      const bool reported = ::write(to_client[1], "g", 1) == 1 &&
                            ::read(from_client[0], result, sizeof result) == sizeof result;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      after = resident_bytes();
      state.SetIterationTime(took.count());
      if (::write(to_client[1], "d", 1) != 1 || !reported) state.SkipWithError("the client process failed");
      ::waitpid(client, nullptr, 0);
      std::move(handle).stop();
    }
    ::kill(echo, SIGTERM);
    ::waitpid(echo, nullptr, 0);
    for (int fd : {to_client[0], to_client[1], from_client[0], from_client[1]}) ::close(fd);

    state.counters["held"] = result[0];
    state.counters["failed"] = result[1];
    state.counters["KiB_per_conn"] =
        result[0] > 0 ? static_cast<double>(after - before) / 1024.0 / result[0] : 0.0;
  }
}
BENCHMARK(BM_HeldSocksConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
