#pragma once
// Shared by the TLS client benchmarks: a local test PKI, a connected socket, and an OpenSSL
// libssl client as the baseline (libssl is linked into benchmark programs only).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "protocol/tls/handshake.hpp"
#include "support/tls_pins.hpp"

namespace qm::bench {

// Our TLS client to 127.0.0.1:port (certificate not checked); null after a failed handshake.
inline Task<std::unique_ptr<tls::TlsStream>> our_tls_connect(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  const auto policy = tls::CertPolicy::insecure("localhost");
  auto r = co_await tls::tls_handshake(std::move(socket), tls::chrome_template(), "localhost", policy);
  if (!r) {
    std::fprintf(stderr, "handshake: %s\n", r.error().display().c_str());
    co_return nullptr;
  }
  co_return std::move(r->stream);
}

inline int dial_blocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A libssl client context: TLS 1.3 only, verifying against the CA file when one is given.
inline SSL_CTX* openssl_client_context(const char* ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The same X25519 exchange as our client, whatever the machine's openssl.cnf prefers.
  if (!test::tls_pins::pin(ctx)) throw std::runtime_error("libssl refused the pinned settings");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (ca_file) {
    SSL_CTX_load_verify_locations(ctx, ca_file, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

// A handshaken libssl connection on a fresh socket, or nullptr.
inline SSL* openssl_connect(SSL_CTX* ctx, std::uint16_t port, const char* host, bool check_host) {
  const int fd = dial_blocking(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host);
  if (check_host) SSL_set1_host(ssl, host);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return ssl;
}

inline void openssl_close(SSL* ssl) {
  const int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  ::close(fd);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the calling thread.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace qm::bench
