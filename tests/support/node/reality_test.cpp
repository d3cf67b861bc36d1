// The REALITY front against this project's TLS 1.3 client: a ClientHello sealed here with
// OpenSSL's own HKDF and AES-GCM is answered with the HMAC-marked Ed25519 leaf and a working
// tunnel; anything that does not open, or carries a wrong short id or time, reaches "dest"
// unchanged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "protocol/tls/handshake.hpp"
#include "protocol/tls/record.hpp"
#include "support/loopback_server.hpp"
#include "support/node/test_node.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test::node {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kUserText = "0e3c4c6a-1d2b-4c5e-9f60-7a8b9c0d1e2f";

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The client's seal, written here from the primitives: X25519, HKDF-SHA256 "REALITY" with
// the first 20 random bytes as salt, AES-256-GCM of (19 01 1E 00, time, short id) with the
// last 12 random bytes as nonce and the hello (zero session id) as additional data.
std::array<std::uint8_t, 32> seal(tls::BuiltHello& hello, const X25519Bytes& node_public,
                                  const ShortId& short_id, std::uint32_t time) {
  std::array<std::uint8_t, 32> auth_key{};
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, hello.private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, node_public.data(), 32);
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own, nullptr);
  std::uint8_t shared[32];
  std::size_t length = 32;
  // The hello's private key with the node's public key gives the same 32 bytes that the node
  // computes from its private key and the hello's share.
  EVP_PKEY_derive_init(derive);
  EVP_PKEY_derive_set_peer(derive, peer);
  EVP_PKEY_derive(derive, shared, &length);
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);

  // OpenSSL's HKDF extracts and expands in one call, whereas the front performs the two steps
  // itself, so a matching key checks that code independently.
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(kdf);
  EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(kdf, hello.client_random.data(), 20);
  EVP_PKEY_CTX_set1_hkdf_key(kdf, shared, 32);
  EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
  // The length is both input and output: it must state the room in the buffer before each derive
  // call.
  length = 32;
  EVP_PKEY_derive(kdf, auth_key.data(), &length);
  EVP_PKEY_CTX_free(kdf);

  // The time goes high byte first, the order in which the front puts it together again; the short
  // id fills the last eight bytes.
  std::uint8_t plain[16] = {0x19, 0x01, 0x1E, 0x00, static_cast<std::uint8_t>(time >> 24),
                            static_cast<std::uint8_t>(time >> 16), static_cast<std::uint8_t>(time >> 8),
                            static_cast<std::uint8_t>(time)};
  std::copy(short_id.begin(), short_id.end(), plain + 8);
  auto& m = hello.message;
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(aead, EVP_aes_256_gcm(), nullptr, auth_key.data(), hello.client_random.data() + 20);
  // The message is authenticated before anything is written into it, since the seal lands in the
  // same buffer. Its session id must still be zero here, or the node, which zeroes the field,
  // would compute another tag.
  EVP_EncryptUpdate(aead, nullptr, &n, m.data(), static_cast<int>(m.size()));
  // The session id starts at 39: 4 bytes of handshake header, 2 of version, 32 of random and 1 of
  // length.
  EVP_EncryptUpdate(aead, m.data() + 39, &n, plain, 16);
  EVP_EncryptFinal_ex(aead, m.data() + 39 + n, &n);
  // The tag takes the second half of the session id, at 39 + 16 = 55.
  EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_GET_TAG, 16, m.data() + 55);
  EVP_CIPHER_CTX_free(aead);
  return auth_key;
}

tls::BuiltHello unsealed_hello() {
  auto built = tls::build_client_hello(tls::chrome_template(),
                                       tls::HelloParams{"localhost", std::nullopt, std::array<std::uint8_t, 32>{}});
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// An empty `error` means that the handshake and all sending succeeded; otherwise `received` stays
// empty.
struct Outcome {
  std::string error;  // the handshake's failure, if any
  bool reality_verified = false;
  Bytes received;     // everything read after sending `payload` and ending the sending
};

// The arguments are taken by value because a coroutine can be suspended beyond the life of its
// caller's temporaries.
Task<Outcome> exchange(std::uint16_t port, tls::BuiltHello hello, tls::CertPolicy policy, Bytes payload) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto r = co_await tls::run_handshake(std::move(socket), std::move(hello), policy);
  Outcome out;
  if (!r) {
    out.error = r.error().display();
    co_return out;
  }
  out.reality_verified = r->reality_verified;
  auto& stream = *r->stream;
  // Flush before shutdown, so that buffered data goes out ahead of the end of sending. That end
  // tells an echoing peer that no more will come.
  if (!(co_await stream.write(payload)) || !(co_await stream.flush()) || !(co_await stream.shutdown())) {
    out.error = "write failed";
    co_return out;
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read(buffer);
    // An error and an end of stream both stop the reading, so a connection cut short shows up as
    // missing bytes in `received`, not as an error text.
    if (!n || *n == 0) break;
    out.received.insert(out.received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Each test gets two nodes: one with the REALITY front and the "dest" behind it, whose fixed
// answer shows which of them served the client. The folder and the certificates are shared by the
// whole suite.
class RealityNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder();
    pki_ = new TestPki(dir_->path());
    // The client judges the fallback's certificate against the test authority.
    ::setenv("SSL_CERT_FILE", pki_->ca_cert().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    TestNodeOptions d;
    d.cert_pem = pki_->identity(KeyKind::EcdsaP256).cert;
    d.key_pem = pki_->identity(KeyKind::EcdsaP256).key;
    // The answer does not depend on what the client sends. Reading on to the end matters: closing
    // a TCP socket with unread data can reset the connection and lose the answer.
    d.handler = [](NodeStream& s, const FrontInfo&) {
      const auto text = bytes_of("dest");
      s.write_all(text);
      s.shutdown_write();
      std::uint8_t b[256];
      while (s.read(b, sizeof b) > 0) {
      }
    };
    dest_ = TestNode::start(std::move(d));
    ASSERT_TRUE(dest_);

    TestNodeOptions o;
    o.front = Front::Reality;
    o.reality_private_key = keys_.private_key;
    // One short id that needs zero padding and one that fills all eight bytes.
    o.short_ids = {"a1", "0123456789abcdef"};
    // dest_ has to be listening already, since its port is fixed in the options of node_.
    o.dest_port = dest_->port();
    // Tighter than the default of 120 seconds, so that a clock exactly two minutes off is clearly
    // refused.
    o.max_time_skew = std::chrono::seconds(60);
    o.uuid = kUserText;
    node_ = TestNode::start(std::move(o));
    ASSERT_TRUE(node_);
  }

  Bytes vless_to_echo(std::string_view payload) {
    // The VLESS header takes 26 bytes: version, 16 of user id, addon length, command, two of port,
    // address type and four of address. The payload follows directly.
    Bytes h = {0x00};
    const auto user = *uuid_from_text(kUserText);
    h.insert(h.end(), user.begin(), user.end());
    h.insert(h.end(), {0x00, 0x01, static_cast<std::uint8_t>(echo_.port() >> 8),
                       static_cast<std::uint8_t>(echo_.port()), 0x01, 127, 0, 0, 1});
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
  }

  static TempFolder* dir_;
  static TestPki* pki_;
  // Members are destroyed in reverse order, so node_ stops before the dest_ and echo_ servers it
  // connects to.
  RealityKeypair keys_ = reality_keypair();
  LoopbackServer echo_{echo_session};
  std::unique_ptr<TestNode> dest_;
  std::unique_ptr<TestNode> node_;
  Runtime rt_{1};
};
TempFolder* RealityNode::dir_ = nullptr;
TestPki* RealityNode::pki_ = nullptr;

std::uint32_t now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

TEST_F(RealityNode, SealedHelloGetsTheMarkedLeafAndATunnel) {
  // Many records each way.
  const std::string payload = "through reality" + std::string(100000, 'x');
  for (const char* short_id : {"a1", "0123456789abcdef"}) {
    // A hello serves for one connection only: it is sealed in place and then moved into the
    // exchange.
    auto hello = unsealed_hello();
    const auto key = seal(hello, keys_.public_key, *short_id_from_text(short_id), now());
    const auto out = rt_.run(exchange(node_->port(), std::move(hello), tls::CertPolicy::reality("localhost", key),
                                      vless_to_echo(payload)));
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.reality_verified);
    // The two zero bytes are the VLESS response header, version 0 and no addons. With the
    // 100015-byte payload, 100017 bytes must return, far more than the 16384 that one TLS record
    // can carry.
    EXPECT_EQ(out.received, bytes_of(std::string(2, '\0') + payload));
  }
  // A fallback would also give a working TLS session, so the counter confirms that both
  // connections were served here.
  EXPECT_EQ(node_->fallbacks(), 0u);
}

TEST_F(RealityNode, EverythingElseReachesDestUnchanged) {
  // `prepare` alters the hello in place and returns the key with which the client will check the
  // leaf.
  struct Case {
    const char* what;
    std::function<std::array<std::uint8_t, 32>(tls::BuiltHello&)> prepare;
  };
  const X25519Bytes other_node = reality_keypair().public_key;
  const Case cases[] = {
      {"random session id", [](tls::BuiltHello& h) {
         // These 32 bytes were never sealed, so the tag check fails as it would for an ordinary
         // TLS client's session id.
         std::fill_n(h.message.begin() + 39, 32, 0x5A);
         return std::array<std::uint8_t, 32>{};
       }},
      {"another node's key", [&](tls::BuiltHello& h) { return seal(h, other_node, *short_id_from_text("a1"), now()); }},
      {"unknown short id", [&](tls::BuiltHello& h) { return seal(h, keys_.public_key, *short_id_from_text("b2"), now()); }},
      {"clock two minutes off", [&](tls::BuiltHello& h) { return seal(h, keys_.public_key, *short_id_from_text("a1"), now() - 120); }},
      {"hello changed after sealing", [&](tls::BuiltHello& h) {
         // The changed byte is part of the HKDF salt and of the additional data, so the node
         // derives another key and the seal does not open. TLS with dest still works, because both
         // ends hash the hello as it was sent.
         auto key = seal(h, keys_.public_key, *short_id_from_text("a1"), now());
         h.message[6] ^= 1;  // a byte of the client random
         return key;
       }},
  };
  std::size_t expected_fallbacks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hello = unsealed_hello();
    const auto key = c.prepare(hello);
    const auto out = rt_.run(exchange(node_->port(), std::move(hello), tls::CertPolicy::reality("localhost", key),
                                      bytes_of("hello dest")));
    // dest's certificate is valid under the test authority, so the handshake passes without
    // the REALITY mark: exactly what the client must then refuse.
    EXPECT_EQ(out.error, "");
    EXPECT_FALSE(out.reality_verified);
    EXPECT_EQ(out.received, bytes_of("dest"));
    // One node serves all cases, so each must raise the count by exactly one.
    EXPECT_EQ(node_->fallbacks(), ++expected_fallbacks);
  }
}

TEST(RealityKeys, PairAndBase64Url) {
  const auto pair = reality_keypair();
  EXPECT_EQ(pair.public_key, x25519_public_key(pair.private_key));
  // 32 bytes are 256 bits: 42 characters carry 252 of them and one more the last four, without
  // padding.
  EXPECT_EQ(pair.public_key_base64url.size(), 43u);
  const auto decoded = from_base64url(pair.public_key_base64url);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Bytes(pair.public_key.begin(), pair.public_key.end()));
  // These bytes yield both characters in which this alphabet differs from plain Base64; the next
  // line checks that the plain one's '+' is refused.
  EXPECT_EQ(base64url(bytes_of("\xfb\xff")), "-_8");
  EXPECT_FALSE(from_base64url("a+b"));
  // "abc" fails on its odd length, "zz" on its digits.
  EXPECT_FALSE(short_id_from_text("abc"));
  EXPECT_FALSE(short_id_from_text("zz"));
  EXPECT_EQ(*short_id_from_text("a1"), (ShortId{0xa1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qm::test::node
