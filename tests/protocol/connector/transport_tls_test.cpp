// The connector's TLS path against openssl s_server: certificate policy from the outbound,
// the server name choice, TCP_NODELAY on the dial, and how failures become ConnectError.

#include "protocol/connector/transport_tls.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_override.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace qm::transport {
namespace {

using test::EnvOverride;

Outbound tls_outbound(std::string address, std::uint16_t port, std::optional<std::string> server_name,
                      bool insecure = false) {
  Outbound o;
  o.address = std::move(address);
  o.port = port;
  o.security = Security::Tls;
  o.tls = TlsSettings{std::move(server_name), {"h2"}, insecure};
  return o;
}

TEST(TransportTls, PolicyNameAndErrorClasses) {
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto empty_roots = dir.path() / "none.pem";
  std::ofstream(empty_roots).put('\n');
  test::OpensslServer server(pki.identity(test::KeyKind::EcdsaP256), dir.path(), {});
  ASSERT_TRUE(server.ready());
  const std::uint16_t port = server.port();
  EnvOverride no_dir("SSL_CERT_DIR", nullptr);
  test::Runtime rt;

  struct Case {
    const char* what;
    Outbound outbound;
    std::filesystem::path roots;
    std::optional<ConnectError> error;  // none: connected
  };
  Outbound no_tls = tls_outbound("127.0.0.1", port, "localhost");
  no_tls.tls.reset();
  const Case cases[] = {
      {"verified", tls_outbound("127.0.0.1", port, "localhost"), pki.ca_cert(), std::nullopt},
      {"empty server name falls back to the address", tls_outbound("localhost", port, ""), pki.ca_cert(),
       std::nullopt},
      {"name the certificate does not hold", tls_outbound("127.0.0.1", port, "other.test"), pki.ca_cert(),
       ConnectError::Handshake},
      {"untrusted root", tls_outbound("127.0.0.1", port, "localhost"), empty_roots, ConnectError::Handshake},
      {"untrusted root, insecure allowed", tls_outbound("127.0.0.1", port, "localhost", true), empty_roots,
       std::nullopt},
      {"IP literal as server name", tls_outbound("127.0.0.1", port, std::nullopt), pki.ca_cert(),
       ConnectError::Handshake},
      {"nothing listening", tls_outbound("127.0.0.1", test::free_loopback_port(), "localhost"), pki.ca_cert(),
       ConnectError::Unreachable},
      {"no tls settings", no_tls, pki.ca_cert(), ConnectError::IncompleteConfig},
  };
  for (const auto& c : cases) {
    EnvOverride roots("SSL_CERT_FILE", c.roots.string().c_str());
    auto result = rt.run(tls_connect(c.outbound));
    if (!c.error) {
      ASSERT_TRUE(result) << c.what << ": " << static_cast<int>(result.error());
      EXPECT_FALSE(result->reality_verified);
      // Every dial to a node (the tcp path, XHTTP's connection and the probe share it) turns
      // Nagle's rule off before the handshake.
      asio::ip::tcp::no_delay no_delay;
      result->stream->socket().get_option(no_delay);
      EXPECT_TRUE(no_delay.value()) << c.what;
      const std::string line = std::string("hello from ") + c.what + "\n";
      auto w = rt.run(result->stream->write(
          std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
      EXPECT_TRUE(w.has_value()) << c.what;
      EXPECT_TRUE(server.process().wait_for_log(line)) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    }
  }
}

TEST(TransportTls, ServerNameChoice) {
  EXPECT_EQ(tls_server_name(tls_outbound("a.test", 443, "b.test")), "b.test");
  EXPECT_EQ(tls_server_name(tls_outbound("a.test", 443, "")), "a.test");
  EXPECT_EQ(tls_server_name(tls_outbound("a.test", 443, std::nullopt)), "a.test");
}

}  // namespace
}  // namespace qm::transport
