#include "support/node/node_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "support/node/fronts.hpp"
#include "support/tls_pins.hpp"

namespace qm::test::node {

std::unique_ptr<TestTlsClient> TestTlsClient::connect(std::uint16_t port, const Options& options) {
  std::unique_ptr<TestTlsClient> c(new TestTlsClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
  auto* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!tls_pins::pin(ctx) || SSL_CTX_set1_groups_list(ctx, options.groups.c_str()) != 1 ||
      (!options.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, options.ciphersuites.c_str()) != 1)) {
    ERR_clear_error();
    return nullptr;
  }
  if (options.ca_file.empty()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
  }
  auto* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  if (!options.ca_file.empty()) SSL_set1_host(ssl, "localhost");
  if (!options.alpn.empty()) {
    const auto wire = alpn_wire(options.alpn);
    SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl, c->fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

TestTlsClient::~TestTlsClient() {
  // Both free calls accept null, which a failed connect() leaves behind. SSL_set_fd does not pass
  // on ownership, so the descriptor is closed separately.
  SSL_free(static_cast<SSL*>(ssl_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

bool TestTlsClient::write(const std::vector<std::uint8_t>& bytes) {
  std::size_t n = 0;
  // An empty write succeeds without calling libssl.
  return bytes.empty() || SSL_write_ex(static_cast<SSL*>(ssl_), bytes.data(), bytes.size(), &n) == 1;
}

std::vector<std::uint8_t> TestTlsClient::read_some() {
  std::vector<std::uint8_t> out(64 * 1024);
  std::size_t n = 0;
  if (SSL_read_ex(static_cast<SSL*>(ssl_), out.data(), out.size(), &n) != 1) {
    // Errors left in the thread's queue could mislead later libssl calls.
    ERR_clear_error();
    n = 0;
  }
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> TestTlsClient::read_to_end() {
  std::vector<std::uint8_t> all;
  for (;;) {
    const auto some = read_some();
    if (some.empty()) return all;
    all.insert(all.end(), some.begin(), some.end());
  }
}

// Sends close_notify without waiting for the peer's, so reading can go on.
void TestTlsClient::shutdown_write() { SSL_shutdown(static_cast<SSL*>(ssl_)); }

bool TestTlsClient::key_update() {
  // This only schedules the update; the message leaves with a later read or write.
  return SSL_key_update(static_cast<SSL*>(ssl_), SSL_KEY_UPDATE_REQUESTED) == 1;
}

std::string TestTlsClient::cipher() const {
  return SSL_CIPHER_get_name(SSL_get_current_cipher(static_cast<SSL*>(ssl_)));
}

std::string TestTlsClient::group() const {
  const int nid = SSL_get_negotiated_group(static_cast<SSL*>(ssl_));
  const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  return name ? name : "";
}

std::string TestTlsClient::alpn() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &name, &length);
  // The name has no terminating zero, so its length is needed.
  return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

}  // namespace qm::test::node
