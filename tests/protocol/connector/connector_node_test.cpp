// Through the connector to the test node and on to a local HTTP server, for every node kind:
// requests and a larger body byte for byte, the probe, a destination that speaks first, the
// node's misbehaviours, and REALITY's failure paths with their ConnectError values.

#include "protocol/connector/transport_connector.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/connector_node.hpp"
#include "support/env_override.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/tunnel_fetch.hpp"

namespace qm::transport {
namespace {

using test::ConnectorNode;
using test::NodeKind;
using test::node::Misbehave;

Outbound with_key(Outbound o, std::string key) {
  o.reality->public_key = std::move(key);
  return o;
}

using test::body_of;

class ConnectorNodeTest : public ::testing::Test {
 protected:

  // Sends a request through a fresh tunnel and reads the whole answer; empty on failure.
  std::expected<std::string, ConnectError> fetch(const Outbound& outbound, const std::string& path) {
    return rt_.run([&]() -> Task<std::expected<std::string, ConnectError>> {
      // Named, not a temporary inside the co_await (g++ 12 destroys those twice).
      const Target target{"127.0.0.1", origin_.port()};
      auto tunnel = co_await connector_.connect(outbound, target);
      if (!tunnel) co_return std::unexpected(tunnel.error());
      co_return co_await test::get_through(*tunnel->stream, path);
    }());
  }

  test::TrustedOrigin env_;
  test::TempFolder& dir_ = env_.dir;
  test::TestPki& pki_ = env_.pki;
  const std::string& big_ = env_.big;
  test::HttpTestServer& origin_ = env_.origin;
  TransportConnector connector_;
  test::Runtime rt_{2};
};

TEST_F(ConnectorNodeTest, EveryNodeKindCarriesRequestsByteForByte) {
  for (NodeKind kind : test::kAllNodeKinds) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path());
    ASSERT_TRUE(node.ready()) << name;
    const Outbound outbound = node.outbound();

    auto page = fetch(outbound, "/page");
    ASSERT_TRUE(page) << name << ": " << static_cast<int>(page.error());
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200")) << name << ": " << page->substr(0, 80);
    EXPECT_EQ(body_of(*page), "page /page") << name;

    auto big = fetch(outbound, "/big");
    ASSERT_TRUE(big) << name;
    const std::string body = body_of(*big);
    EXPECT_EQ(body.size(), big_.size()) << name;
    EXPECT_TRUE(body == big_) << name;

    auto tunnel_kind = rt_.run([&]() -> Task<std::optional<Tunnel::Kind>> {
      const Target target{"127.0.0.1", origin_.port()};
      auto tunnel = co_await connector_.connect(outbound, target);
      if (!tunnel) co_return std::nullopt;
      co_return tunnel->kind;
    }());
    EXPECT_EQ(tunnel_kind, test::is_reality(kind) ? Tunnel::Kind::Reality : Tunnel::Kind::Tls) << name;

    // The probe is the transport handshake alone: the node sees a connection and no request.
    const std::size_t requests = origin_.requests().size();
    auto probed = rt_.run(connector_.probe(outbound));
    ASSERT_TRUE(probed) << name;
    EXPECT_GT(probed->count(), 0) << name;
    EXPECT_EQ(origin_.requests().size(), requests) << name;
  }
}

TEST_F(ConnectorNodeTest, ADestinationThatSpeaksFirst) {
  // An SMTP-like server: a greeting before anything is read, then an echo of one line.
  test::LoopbackServer smtp([](asio::ip::tcp::socket socket) -> Task<void> {
    co_await test::write_text(socket, "220 ready\r\n");
    std::string got = co_await test::read_to_end(socket);
    co_await test::write_text(socket, "250 " + got);
  });
  for (NodeKind kind : {NodeKind::Tls, NodeKind::TlsVision, NodeKind::RealityVision}) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path());
    ASSERT_TRUE(node.ready()) << name;
    auto result = rt_.run([&]() -> Task<std::string> {
      const Outbound outbound = node.outbound();
      const Target target{"127.0.0.1", smtp.port()};
      auto tunnel = co_await connector_.connect(outbound, target);
      if (!tunnel) co_return "connect failed";
      auto& stream = *tunnel->stream;
      std::string out;
      std::array<std::uint8_t, 256> buffer{};
      // Nothing is written until the greeting has come.
      while (out.find("\r\n") == std::string::npos) {
        auto n = co_await stream.read(buffer);
        if (!n || *n == 0) co_return "ended before the greeting: " + out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      const std::string quit = "QUIT\r\n";
      if (!co_await stream.write(std::span(reinterpret_cast<const std::uint8_t*>(quit.data()), quit.size()))) {
        co_return "write failed";
      }
      if (!co_await stream.shutdown()) co_return "shutdown failed";
      for (;;) {
        auto n = co_await stream.read(buffer);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      co_return out;
    }());
    EXPECT_EQ(result, "220 ready\r\n250 QUIT\r\n") << name;
  }
}

// The relay waits with wait_readable() before it takes a buffer: through every node kind the
// wait lasts as long as the destination is silent, and a read behind it gets the bytes.
TEST_F(ConnectorNodeTest, WaitingForReadabilityLastsWhileTheDestinationIsSilent) {
  for (NodeKind kind : test::kAllNodeKinds) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path());
    ASSERT_TRUE(node.ready()) << name;
    test::HeldGreeting destination;
    auto result = rt_.run([&]() -> Task<std::string> {
      const Outbound outbound = node.outbound();
      const Target target{"127.0.0.1", destination.port()};
      auto tunnel = co_await connector_.connect(outbound, target);
      if (!tunnel) co_return "connect failed";
      co_return co_await test::greeting_after_idle_wait(*tunnel->stream, destination);
    }());
    EXPECT_EQ(result, "220 ready\r\n250 QUIT\r\n") << name;
  }
}

TEST_F(ConnectorNodeTest, NodeMisbehaviours) {
  enum class Outcome { Whole, Prefix, OneByte };
  struct Case {
    Misbehave misbehave;
    Outcome outcome;
  };
  const Case cases[] = {
      {Misbehave::WrongResponseVersion, Outcome::Whole},
      {Misbehave::AddonsInResponse, Outcome::Whole},
      {Misbehave::OneBytePerWrite, Outcome::Whole},
      // The header's first byte arrives and the stream ends: that byte is handed over as data
      // (it was never a whole header), with Vision too (it was never a whole frame either).
      {Misbehave::CloseInResponseHeader, Outcome::OneByte},
      // Cut inside the first frame: what of its content came is delivered, then the end.
      {Misbehave::CloseInVisionFrame, Outcome::Prefix},
  };
  for (NodeKind kind : {NodeKind::Tls, NodeKind::TlsVision}) {
    std::string whole;
    {
      ConnectorNode node(kind, pki_, dir_.path());
      ASSERT_TRUE(node.ready());
      whole = fetch(node.outbound(), "/page").value_or("");
      ASSERT_EQ(body_of(whole), "page /page");
    }
    for (const auto& c : cases) {
      const std::string what = fmt::format("{}, misbehaviour {}", test::node_kind_name(kind), static_cast<int>(c.misbehave));
      ConnectorNode node(kind, pki_, dir_.path(), c.misbehave);
      ASSERT_TRUE(node.ready()) << what;
      auto page = fetch(node.outbound(), "/page");
      ASSERT_TRUE(page) << what;
      switch (c.outcome) {
        case Outcome::Whole:
          EXPECT_EQ(body_of(*page), "page /page") << what;
          break;
        case Outcome::Prefix:
          EXPECT_TRUE(whole.starts_with(*page)) << what << ": " << *page;
          break;
        case Outcome::OneByte:
          EXPECT_EQ(*page, std::string(1, '\0')) << what;
          break;
      }
    }
  }
}

// A node that goes direct does so only once a destination's TLS 1.3 application data begins:
// plain HTTP inside the tunnel has no inner TLS, so the node's frames end with 01, every byte
// stays sealed, and the answers arrive as they were sent.
TEST_F(ConnectorNodeTest, PlainHttpThroughANodeThatGoesDirectStaysSealed) {
  for (NodeKind kind : {NodeKind::TlsVision, NodeKind::RealityVision}) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path(), Misbehave::VisionDirect);
    ASSERT_TRUE(node.ready()) << name;
    auto page = fetch(node.outbound(), "/page");
    ASSERT_TRUE(page) << name;
    EXPECT_EQ(body_of(*page), "page /page") << name;
    auto big = fetch(node.outbound(), "/big");
    ASSERT_TRUE(big) << name;
    EXPECT_TRUE(body_of(*big) == big_) << name;
    EXPECT_EQ(node.node().direct_switches(), 0u) << name;
  }
}

TEST_F(ConnectorNodeTest, RealityFailures) {
  ConnectorNode node(NodeKind::RealityVision, pki_, dir_.path());
  ASSERT_TRUE(node.ready());
  const Outbound good = node.outbound();
  struct Case {
    const char* what;
    Outbound outbound;
    ConnectError error;
  };
  Outbound other_key = good;
  other_key.reality->public_key = tls::hex_lower(test::node::reality_keypair().public_key);
  Outbound other_short_id = good;
  other_short_id.reality->short_id = "ffff";
  Outbound spaced_key = good;
  const std::string& k = good.reality->public_key;
  spaced_key.reality->public_key = k.substr(0, 16) + " " + k.substr(16, 16) + "\n" + k.substr(32, 16) + " " + k.substr(48);
  Outbound bad_uuid = good;
  bad_uuid.id = "not-a-uuid";
  const Case cases[] = {
      // The node cannot open the seal and passes the connection to dest, whose certificate
      // is valid: the fallback is refused.
      {"another node's key: fallback to dest", other_key, ConnectError::Handshake},
      {"a short id the node does not know: fallback to dest", other_short_id, ConnectError::Handshake},
      {"a key that is not 64 digits", with_key(good, k.substr(1)), ConnectError::IncompleteConfig},
      {"an id that is not a UUID", bad_uuid, ConnectError::IncompleteConfig},
  };
  for (const auto& c : cases) {
    auto result = fetch(c.outbound, "/page");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    auto probed = rt_.run(connector_.probe(c.outbound));
    ASSERT_FALSE(probed) << c.what;
    EXPECT_EQ(probed.error(), c.error) << c.what;
  }
  EXPECT_GE(node.node().fallbacks(), 4u);
  auto spaced = fetch(spaced_key, "/page");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(body_of(*spaced), "page /page");

  // Without a dest server the node just closes: REALITY's TLS layer failed.
  ConnectorNode closing(NodeKind::Reality, pki_, dir_.path(), Misbehave::None, false);
  ASSERT_TRUE(closing.ready());
  Outbound unknown = closing.outbound();
  unknown.reality->short_id = "ffff";
  EXPECT_EQ(fetch(unknown, "/page").error(), ConnectError::Unreachable);
}

}  // namespace
}  // namespace qm::transport
