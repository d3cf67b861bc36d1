// The TLS front on libssl. libssl objects are not safe for concurrent calls, and a relay
// reads and writes from two threads: every call is made non-blocking under one mutex, and
// the waiting for the socket is done outside it.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>

#include "support/node/fronts.hpp"
#include "support/tls_pins.hpp"

namespace qm::test::node {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Blocks without a time limit and starts again after a signal. Any other poll failure simply
// returns, and the caller's next libssl call decides what happens.
void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

class SslStream final : public NodeStream {
 public:
  SslStream(std::unique_ptr<SSL, SslFree> ssl, int fd) : ssl_(std::move(ssl)), fd_(fd) {}

  std::ptrdiff_t read(std::uint8_t* data, std::size_t size) override {
    for (;;) {
      std::size_t n = 0;
      int err;
      {
        std::lock_guard lock(mutex_);
        // SSL_get_error also looks at this thread's error queue, so an old entry left there could
        // turn a plain "try again" into a fatal error.
        ERR_clear_error();
        if (SSL_read_ex(ssl_.get(), data, size, &n) == 1) return static_cast<std::ptrdiff_t>(n);
        // Asked under the same lock as the read, because the answer depends on the state the last
        // call left in the SSL object and the other thread's call would change it.
        err = SSL_get_error(ssl_.get(), 0);
      }
      if (err == SSL_ERROR_WANT_READ) {
        wait_for(fd_, POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        // A read can need to send, for instance to answer a key update, so both directions are
        // waited for.
        wait_for(fd_, POLLOUT);
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return 0;
      } else {
        return -1;
      }
    }
  }

  bool write_all(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      std::size_t n = 0;
      int err;
      {
        std::lock_guard lock(mutex_);
        ERR_clear_error();
        // A partial write may take fewer bytes than given. `continue` leaves the locked block, so
        // the reading thread can get in between records.
        if (SSL_write_ex(ssl_.get(), data, size, &n) == 1) {
          data += n;
          size -= n;
          continue;
        }
        err = SSL_get_error(ssl_.get(), 0);
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        wait_for(fd_, POLLOUT);
      } else if (err == SSL_ERROR_WANT_READ) {
        wait_for(fd_, POLLIN);
      } else {
        return false;
      }
    }
    return true;
  }

  // SSL_shutdown returns 0 once close_notify is sent but the peer's has not come. That is enough
  // for a half-close, so both 0 and 1 end the loop and read() can go on.
  void shutdown_write() override {
    for (;;) {
      int err;
      {
        std::lock_guard lock(mutex_);
        ERR_clear_error();
        if (SSL_shutdown(ssl_.get()) >= 0) return;
        err = SSL_get_error(ssl_.get(), -1);
      }
      if (err != SSL_ERROR_WANT_WRITE) return;
      wait_for(fd_, POLLOUT);
    }
  }

  void abort() override { ::shutdown(fd_, SHUT_RDWR); }
  int raw_fd() const override { return fd_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_;
};

// The server's list goes first, so its order decides: an offer of h2, http/1.1 against a client's
// http/1.1, h2 gives h2. Without a common name the handshake goes on with no ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void* arg) {
  auto* offer = static_cast<std::vector<std::uint8_t>*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, offer->data(), static_cast<unsigned>(offer->size()),
                            in, in_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

class TlsFront final : public NodeFront {
 public:
  TlsFront(std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::vector<std::uint8_t> alpn)
      : ctx_(std::move(ctx)), alpn_(std::move(alpn)) {
    // The context keeps the address of alpn_, so the list must stay in place as long as the
    // context is used. With an empty list no callback is set.
    if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_.get(), select_alpn, &alpn_);
  }

  void serve(FdStream& tcp, const AppHandler& handler) override {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), tcp.fd()) != 1) return;
    // Runs before O_NONBLOCK is set, so on a blocking socket one call carries the whole handshake.
    // SslStream needs the opposite mode, hence the switch just before it is built.
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    FrontInfo info;
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &name, &length);
    // The name is not null-terminated, so its length has to be given.
    if (name != nullptr) info.alpn.assign(reinterpret_cast<const char*>(name), length);
    ::fcntl(tcp.fd(), F_SETFL, ::fcntl(tcp.fd(), F_GETFL) | O_NONBLOCK);
    SslStream stream(std::move(ssl), tcp.fd());
    handler(stream, info);
  }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::vector<std::uint8_t> alpn_;
};

}  // namespace

// Each name follows a length byte: {"h2", "http/1.1"} becomes 02 h2 08 http/1.1. A name must
// therefore fit in 255 bytes.
std::vector<std::uint8_t> alpn_wire(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> wire;
  for (const auto& name : names) {
    wire.push_back(static_cast<std::uint8_t>(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
  }
  return wire;
}

std::unique_ptr<NodeFront> make_tls_front(const std::filesystem::path& cert_pem,
                                          const std::filesystem::path& key_pem,
                                          const std::vector<std::string>& alpn) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!tls_pins::pin(ctx.get())) {
    ERR_clear_error();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    std::fprintf(stderr, "test node: cannot load the identity %s / %s\n", cert_pem.c_str(),
                 key_pem.c_str());
    ERR_clear_error();
    return nullptr;
  }
  return std::make_unique<TlsFront>(std::move(ctx), alpn_wire(alpn));
}

}  // namespace qm::test::node
