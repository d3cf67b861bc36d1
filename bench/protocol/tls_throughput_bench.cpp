// Bulk download through TlsStream against `openssl s_server -WWW`, side by side with an
// OpenSSL libssl client fetching the same file from the same server in the same run, for
// AES-128-GCM and ChaCha20-Poly1305. Prints MB/s of each and the ratio (goal: >= 0.9), by
// wall time and by the client's own CPU time (both clients run on the calling thread; the
// CPU figure is the steadier one on a busy machine, as the server's speed drops out).
//
//   bench_tls_throughput [MiB per transfer, default 512] [rounds, default 3]

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "protocol/tls/handshake.hpp"
#include "support/peers.hpp"
#include "tls_client_common.hpp"

namespace {

using namespace qm;
constexpr const char* kRequest = "GET /big.bin HTTP/1.0\r\n\r\n";

// Bytes received by our client for one download, or -1.
long long our_download(std::uint16_t port) {
  asio::io_context io(1);
  long long total = -1;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto tls = co_await bench::our_tls_connect(port);
    if (!tls) co_return;
    auto& stream = *tls;
    (void)co_await stream.write({reinterpret_cast<const std::uint8_t*>(kRequest), std::strlen(kRequest)});
    std::vector<std::uint8_t> buf(1 << 16);
    long long got = 0;
    for (;;) {
      auto n = co_await stream.read(buf);
      if (!n || *n == 0) break;
      got += static_cast<long long>(*n);
    }
    total = got;
  }, asio::detached);
  io.run();
  return total;
}

long long openssl_download(SSL_CTX* ctx, std::uint16_t port) {
  SSL* ssl = bench::openssl_connect(ctx, port, "localhost", false);
  if (!ssl) return -1;
  SSL_write(ssl, kRequest, static_cast<int>(std::strlen(kRequest)));
  std::vector<char> buf(1 << 16);
  long long got = 0;
  for (;;) {
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    got += n;
  }
  bench::openssl_close(ssl);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto& id = pki.identity(test::KeyKind::EcdsaP256);
  {
    std::ofstream out(dir.path() / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    for (long long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // s_server -WWW serves files relative to its working folder.
  if (::chdir(dir.path().c_str()) != 0) return 1;

  std::printf("%-30s %10s %12s %6s %14s %16s %6s\n", "suite", "ours MB/s", "openssl MB/s", "ratio",
              "ours MB/cpu-s", "openssl MB/cpu-s", "ratio");
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
    test::OpensslServer server(id, dir.path(), {"-ciphersuites", suite, "-WWW", "-quiet"});
    if (!server.ready()) {
      std::fprintf(stderr, "s_server did not start\n");
      return 1;
    }
    SSL_CTX* ctx = bench::openssl_client_context(nullptr);
    double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
    for (int round = 0; round < rounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      double cpu = bench::thread_cpu_seconds();
      const long long a = our_download(server.port());
      const double ta = bench::seconds_since(start);
      const double ca = bench::thread_cpu_seconds() - cpu;
      start = std::chrono::steady_clock::now();
      cpu = bench::thread_cpu_seconds();
      const long long b = openssl_download(ctx, server.port());
      const double tb = bench::seconds_since(start);
      const double cb = bench::thread_cpu_seconds() - cpu;
      if (a < mib << 20 || b < mib << 20) {
        std::fprintf(stderr, "short transfer: %lld / %lld bytes\n", a, b);
        return 1;
      }
      ours = std::max(ours, static_cast<double>(a) / ta / 1e6);
      theirs = std::max(theirs, static_cast<double>(b) / tb / 1e6);
      ours_cpu = std::max(ours_cpu, static_cast<double>(a) / ca / 1e6);
      theirs_cpu = std::max(theirs_cpu, static_cast<double>(b) / cb / 1e6);
    }
    SSL_CTX_free(ctx);
    std::printf("%-30s %10.0f %12.0f %6.2f %14.0f %16.0f %6.2f\n", suite, ours, theirs, ours / theirs,
                ours_cpu, theirs_cpu, ours_cpu / theirs_cpu);
  }
  return 0;
}
