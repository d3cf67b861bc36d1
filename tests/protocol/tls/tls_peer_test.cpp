// The TLS client against real servers: openssl s_server and nginx on 127.0.0.1.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "protocol/tls/handshake.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace qm::tls {
namespace {

using test::KeyKind;

Task<asio::ip::tcp::socket> dial(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

Task<std::expected<HandshakeResult, TlsError>> connect_insecure(
    std::uint16_t port, ClientHelloTemplate hello_template = chrome_template()) {
  const auto policy = CertPolicy::insecure("localhost");
  co_return co_await tls_handshake(co_await dial(port), hello_template, "localhost", policy);
}

// The chrome template does not offer ed25519 (0x0807), so a server with only an Ed25519
// certificate refuses it; to reach our Ed25519 CertificateVerify check against a real peer
// the test offers it in a copy of the template.
ClientHelloTemplate template_for(KeyKind key) {
  auto t = chrome_template();
  if (key == KeyKind::Ed25519) {
    for (auto& ext : t.extensions) {
      if (auto* algs = std::get_if<HelloExtension::SignatureAlgorithms>(&ext.value)) {
        algs->schemes.push_back(0x0807);
      }
    }
  }
  return t;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the text has arrived; what was read, or the error's text.
Task<std::string> read_until(TlsStream& stream, std::string_view text) {
  std::string got;
  std::array<std::uint8_t, 4096> buf;
  while (got.find(text) == std::string::npos) {
    auto n = co_await stream.read(buf);
    if (!n) co_return got + "<error: " + n.error().text + ">";
    if (*n == 0) co_return got + "<eof>";
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

class TlsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempFolder();
    pki_ = new test::TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static test::TempFolder* dir_;
  static test::TestPki* pki_;
  test::Runtime rt_;
};
test::TempFolder* TlsPeer::dir_ = nullptr;
test::TestPki* TlsPeer::pki_ = nullptr;

TEST_F(TlsPeer, EverySuiteWithEveryKeyCarriesBytesBothWays) {
  const char* suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                          "TLS_CHACHA20_POLY1305_SHA256"};
  for (KeyKind key : {KeyKind::Rsa, KeyKind::EcdsaP256, KeyKind::EcdsaP384, KeyKind::Ed25519}) {
    for (const char* suite : suites) {
      SCOPED_TRACE(std::string(test::key_kind_name(key)) + " " + suite);
      // s_server sends a change_cipher_spec and two session tickets by default.
      test::OpensslServer server(pki_->identity(key), dir_->path(), {"-ciphersuites", suite});
      ASSERT_TRUE(server.ready());
      rt_.run([&]() -> Task<void> {
        auto result = co_await connect_insecure(server.port(), template_for(key));
        if (!result) {
          ADD_FAILURE() << result.error().display();
          co_return;
        }
        EXPECT_FALSE(result->reality_verified);
        TlsStream& stream = *result->stream;
        auto w = co_await stream.write(bytes_of("from-client\n"));
        EXPECT_EQ(w.value_or(0), 12u);
        EXPECT_TRUE(server.process().wait_for_log("from-client"));
        server.process().write_stdin("from-server\n");
        const std::string got = co_await read_until(stream, "from-server\n");
        EXPECT_EQ(got, "from-server\n");
        EXPECT_TRUE((co_await stream.shutdown()).has_value());
      }());
    }
  }
}

TEST_F(TlsPeer, AnEd25519OnlyServerRefusesTheChromeTemplate) {
  test::OpensslServer server(pki_->identity(KeyKind::Ed25519), dir_->path(), {});
  ASSERT_TRUE(server.ready());
  auto result = rt_.run(connect_insecure(server.port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TlsError::handshake("服务端告警: level=2 desc=40"));
}

TEST_F(TlsPeer, HelloRetryRequestIsRefused) {
  test::OpensslServer server(pki_->identity(KeyKind::EcdsaP256), dir_->path(), {"-groups", "P-256"});
  ASSERT_TRUE(server.ready());
  auto result = rt_.run(connect_insecure(server.port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            TlsError::handshake(
                "HelloRetryRequest 不支持（chrome 模板已预置 X25519 share，服务端不应 HRR）"));
}

TEST_F(TlsPeer, ServerKeyUpdatesKeepTheStreamWorking) {
  test::OpensslServer server(pki_->identity(KeyKind::EcdsaP256), dir_->path(),
                             {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"});
  ASSERT_TRUE(server.ready());
  rt_.run([&]() -> Task<void> {
    auto result = co_await connect_insecure(server.port());
    if (!result) {
      ADD_FAILURE() << result.error().display();
      co_return;
    }
    TlsStream& stream = *result->stream;
    // Make sure the handshake is over on the server's side before its commands.
    (void)co_await stream.write(bytes_of("ready\n"));
    EXPECT_TRUE(server.process().wait_for_log("ready"));
    int updates = 0;
    // K asks us to update too: our next write must carry our own KeyUpdate first, or
    // the server could not read it; k does not ask.
    static constexpr const char* kCommands[] = {"K\n", "k\n", "K\n"};
    for (const char* command : kCommands) {
      server.process().write_stdin(command);
      ++updates;
      EXPECT_TRUE(server.process().wait_stdin_read());
      const std::string line = "after-update-" + std::to_string(updates) + "\n";
      server.process().write_stdin(line);
      EXPECT_EQ(co_await read_until(stream, line), line);
      const std::string reply = "reply-" + std::to_string(updates) + "\n";
      auto w = co_await stream.write(bytes_of(reply));
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE(server.process().wait_for_log(reply));
    }
  }());
}

TEST_F(TlsPeer, NginxServesThePage) {
  const std::string page = "<html>quillmarten test page</html>\n";
  test::NginxServer nginx(pki_->identity(KeyKind::EcdsaP256), dir_->path(), page);
  ASSERT_TRUE(nginx.ready());
  rt_.run([&]() -> Task<void> {
    auto result = co_await connect_insecure(nginx.port());
    if (!result) {
      ADD_FAILURE() << result.error().display();
      co_return;
    }
    TlsStream& stream = *result->stream;
    auto w = co_await stream.write(
        bytes_of("GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(w.has_value());
    std::string got;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto n = co_await stream.read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().text;
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with(page)) << got;
  }());
}

}  // namespace
}  // namespace qm::tls
