// Full TLS 1.3 handshakes per second, one after another, to a local `openssl s_server`
// (ECDSA P-256 leaf, X25519), by our client and by an OpenSSL libssl client in the same run,
// with and without certificate verification (against the run's own CA through SSL_CERT_FILE
// for ours, the same CA file for libssl). Goal: ours without verification >= OpenSSL's.
// Ours keeps the last certificates it read on each thread, so after the first connection
// the server's leaf is not read again; the row "verified, new leaf" drops them before every
// handshake, as a server with a new certificate on each connection would have it.
//
//   bench_tls_handshake [seconds per measurement, default 3]

#include <chrono>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/tls/cert.hpp"
#include "protocol/tls/handshake.hpp"
#include "support/peers.hpp"
#include "tls_client_common.hpp"

namespace {

using namespace qm;

// Handshakes completed in the given time, or -1 on the first failure.
long ours(std::uint16_t port, bool verify, bool new_leaf, double seconds) {
  asio::io_context io(1);
  long count = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    const auto policy = verify ? tls::CertPolicy::verify("localhost") : tls::CertPolicy::insecure("localhost");
    const auto hello_template = tls::chrome_template();
    const auto start = std::chrono::steady_clock::now();
    while (bench::seconds_since(start) < seconds) {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      if (new_leaf) tls::forget_decoded_certificates();
      auto r = co_await tls::tls_handshake(std::move(socket), hello_template, "localhost", policy);
      if (!r) {
        std::fprintf(stderr, "handshake: %s\n", r.error().display().c_str());
        count = -1;
        co_return;
      }
      ++count;
    }
  }, asio::detached);
  io.run();
  return count;
}

long theirs(std::uint16_t port, const char* ca_file, double seconds) {
  SSL_CTX* ctx = bench::openssl_client_context(ca_file);
  long count = 0;
  const auto start = std::chrono::steady_clock::now();
  while (bench::seconds_since(start) < seconds) {
    SSL* ssl = bench::openssl_connect(ctx, port, "localhost", ca_file != nullptr);
    if (!ssl) {
      count = -1;
      break;
    }
    bench::openssl_close(ssl);
    ++count;
  }
  SSL_CTX_free(ctx);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto& id = pki.identity(test::KeyKind::EcdsaP256);
  // Only the run's CA as roots, for both clients (a system store would add its own cost,
  // which bench_cert measures).
  ::setenv("SSL_CERT_FILE", pki.ca_cert().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // Roots changed within the last second are read again on every verification (a change
  // that quick may not show in the file times); the run's own have to settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  test::OpensslServer server(id, dir.path(), {"-quiet", "-naccept", "1000000"});
  if (!server.ready()) {
    std::fprintf(stderr, "s_server did not start\n");
    return 1;
  }
  std::printf("%-22s %14s %16s %6s\n", "verification", "ours per s", "openssl per s", "ratio");
  struct Row {
    const char* name;
    bool verify;
    bool new_leaf;
  };
  for (const Row row : {Row{"none", false, false}, Row{"verified", true, false}, Row{"verified, new leaf", true, true}}) {
    const bool verify = row.verify;
    // Alternate twice and keep the better rate of each, so neither side gets the quieter moment.
    double a = 0, b = 0;
    for (int round = 0; round < 2; ++round) {
      const long x = ours(server.port(), verify, row.new_leaf, seconds / 2);
      const long y = theirs(server.port(), verify ? pki.ca_cert().c_str() : nullptr, seconds / 2);
      if (x < 0 || y < 0) {
        std::fprintf(stderr, "a handshake failed\n");
        return 1;
      }
      a = std::max(a, static_cast<double>(x) / (seconds / 2));
      b = std::max(b, static_cast<double>(y) / (seconds / 2));
    }
    std::printf("%-22s %14.0f %16.0f %6.2f\n", row.name, a, b, a / b);
  }
  return 0;
}
