// The REALITY front's own TLS 1.3 server against libssl as the client (which, unlike a
// browser-like hello, offers ed25519): each suite, with and without a HelloRetryRequest, the
// certificate verified under the test authority, ALPN, KeyUpdate both ways, half-close.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/node/node_client.hpp"
#include "support/node/tls13_server.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test::node {
namespace {

// One connection on 127.0.0.1, served by tls13_accept with an Ed25519 identity and an echo.
class OneShotServer {
 public:
  // Loads the identity and binds the listener before the thread starts. Port 0 is left in the
  // address, so the kernel picks a free port and getsockname reads it back for the client to dial.
  OneShotServer(const TestIdentity& id, std::string alpn) {
    FILE* f = std::fopen(id.key.c_str(), "r");
    key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(id.cert.c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // The first i2d_X509 call, with no buffer, only returns the DER length. The second writes the
    // bytes and moves its pointer past them, which is why it gets a copy in `p`.
    der_.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    auto* p = der_.data();
    i2d_X509(cert, &p);
    X509_free(cert);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), length);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Started last because serve() uses the key, the certificate and the listener. A client that
    // connects before accept() runs waits in the listen backlog.
    thread_ = std::thread([this, alpn] { serve(alpn); });
  }
  // The shutdown wakes a thread still blocked in accept() when no client ever came, so the join
  // can finish. The key is freed after the join because the handshake on that thread uses it.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    EVP_PKEY_free(key_);
  }
  std::uint16_t port() const { return port_; }
  bool handshake_done() const { return handshake_done_; }

 private:
  void serve(const std::string& alpn) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    Bytes read;
    const auto record = read_hello_record(fd, read);
    const auto hello = record ? parse_client_hello(*record) : std::nullopt;
    if (hello) {
      // Whatever was read past the first record belongs to the handshake and must be passed on.
      // The record view leaves out its 5-byte header, so a 200-byte message ends at offset 205 of
      // `read`.
      Bytes early(read.begin() + static_cast<std::ptrdiff_t>(5 + record->size()), read.end());
      auto stream = tls13_accept(fd, *hello, std::move(early), der_, key_, alpn);
      if (stream) {
        handshake_done_ = true;
        std::uint8_t b[4096];
        // Echoes until the client ends its direction (0) or the read fails (negative). Only then
        // is the server's own direction closed, which lets the client's read_to_end() return.
        for (auto n = stream->read(b, sizeof b); n > 0; n = stream->read(b, sizeof b)) {
          if (!stream->write_all(b, static_cast<std::size_t>(n))) break;
        }
        stream->shutdown_write();
      }
    }
    ::close(fd);
  }

  EVP_PKEY* key_ = nullptr;
  Bytes der_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the server thread sets it while the test thread reads it.
  std::atomic<bool> handshake_done_{false};
  std::thread thread_;
};

// With X25519 first, libssl's first hello carries the X25519 share the node takes; with
// P-384 first (as a machine's openssl.cnf may order them) it carries a P-384 share only, and
// the node asks again with a HelloRetryRequest.
TEST(Tls13Server, AgainstLibssl) {
  TempFolder dir;
  TestPki pki(dir.path());
  const auto& id = pki.identity(KeyKind::Ed25519);
  for (const char* groups : {"X25519", "P-384:X25519"}) {
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
      SCOPED_TRACE(std::string(groups) + " " + suite);
      OneShotServer server(id, "h2");
      TestTlsClient::Options options;
      options.alpn = {"h2", "http/1.1"};
      options.ciphersuites = suite;
      options.ca_file = pki.ca_cert().string();
      options.groups = groups;
      auto client = TestTlsClient::connect(server.port(), options);
      ASSERT_TRUE(client);
      EXPECT_EQ(client->cipher(), suite);
      EXPECT_EQ(client->group(), "X25519");
      EXPECT_EQ(client->alpn(), "h2");
      const Bytes first(40000, 0x61);  // three records
      ASSERT_TRUE(client->write(first));
      ASSERT_TRUE(client->key_update());
      const Bytes second = {'a', 'f', 't', 'e', 'r'};
      ASSERT_TRUE(client->write(second));
      client->shutdown_write();
      Bytes expected = first;
      expected.insert(expected.end(), second.begin(), second.end());
      EXPECT_EQ(client->read_to_end(), expected);
      EXPECT_TRUE(server.handshake_done());
    }
  }
  // A hello that cannot name X25519 at all gets no handshake.
  OneShotServer server(id, "h2");
  TestTlsClient::Options options;
  options.groups = "P-384:P-256";
  EXPECT_FALSE(TestTlsClient::connect(server.port(), options));
  EXPECT_FALSE(server.handshake_done());
}

TEST(Tls13Server, ClientHelloFields) {
  // A hello as a browser writes one: session id, suites, key share among GREASE, ALPN, SNI.
  Bytes m = {0x01, 0, 0, 0, 0x03, 0x03};
  m.insert(m.end(), 32, 0x11);  // random
  m.push_back(32);
  m.insert(m.end(), 32, 0x22);  // session id
  // Four bytes of suites, a GREASE value and then 0x1301, followed by a list of one compression
  // method, null.
  m.insert(m.end(), {0x00, 0x04, 0x2A, 0x2A, 0x13, 0x01, 0x01, 0x00});
  // In order: server_name, ALPN, supported_versions and key_share. The key share list is 0x29 = 41
  // bytes: 5 for a GREASE entry with one byte of key, then 4 + 32 for X25519, whose key is
  // appended below.
  Bytes ext = {0x00, 0x00, 0x00, 0x0E, 0x00, 0x0C, 0x00, 0x00, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
               0x00, 0x10, 0x00, 0x05, 0x00, 0x03, 0x02, 'h', '2',
               0x00, 0x2b, 0x00, 0x05, 0x04, 0x4A, 0x4A, 0x03, 0x04,
               0x00, 0x33, 0x00, 0x2B, 0x00, 0x29, 0x3A, 0x3A, 0x00, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x20};
  ext.insert(ext.end(), 32, 0x33);
  m.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  m.push_back(static_cast<std::uint8_t>(ext.size()));
  m.insert(m.end(), ext.begin(), ext.end());
  // The handshake length leaves out the type byte and the 3 length bytes. Here the message is 164
  // bytes, so the length is 160 and its top byte, m[1], stays 0.
  const auto body = m.size() - 4;
  m[2] = static_cast<std::uint8_t>(body >> 8);
  m[3] = static_cast<std::uint8_t>(body);
  const auto h = parse_client_hello(m);
  ASSERT_TRUE(h);
  // 4 header bytes + 2 version + 32 random + 1 session id length = 39.
  EXPECT_EQ(h->session_id_offset, 39u);
  EXPECT_EQ(Bytes(h->session_id.begin(), h->session_id.end()), Bytes(32, 0x22));
  // The GREASE suite is expected in the list too: the parser reports what was offered without
  // filtering it.
  EXPECT_EQ(h->cipher_suites, (std::vector<std::uint16_t>{0x2A2A, 0x1301}));
  ASSERT_TRUE(h->x25519_share);
  EXPECT_EQ((*h->x25519_share)[0], 0x33);
  EXPECT_TRUE(h->offers_tls13);
  EXPECT_EQ(h->alpn, (std::vector<std::string>{"h2"}));
  EXPECT_EQ(h->server_name, "localhost");
  // Cut anywhere, it does not parse.
  for (std::size_t n = 0; n < m.size(); n += 7) EXPECT_FALSE(parse_client_hello(std::span(m).first(n))) << n;
}

}  // namespace
}  // namespace qm::test::node
