// Through the connector over XHTTP to the test node (HTTP/2 behind its TLS or REALITY front,
// the VLESS server on the joined stream) and on to a local HTTP server: every mode over both
// fronts, Auto's choice, many tunnels at once, the probe, and failures as ConnectError.

#include "protocol/connector/transport_connector.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "protocol/connector/transport_xhttp.hpp"
#include "protocol/tls/crypto.hpp"
#include "support/env_override.hpp"
#include "support/free_port.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_server.hpp"
#include "support/node/reality_front.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/tunnel_fetch.hpp"
#include "support/within.hpp"
#include "support/xhttp/xhttp_node.hpp"

namespace qm::transport {
namespace {

constexpr const char* kUser = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr const char* kShortId = "a1b2c3";

using test::body_of;

// An XHTTP node with the VLESS server behind it, and the outbound that reaches it.
class Node {
 public:
  Node(Security security, test::TestPki& pki, int download_status = 200, bool stall = false) {
    std::signal(SIGPIPE, SIG_IGN);
    test::XhttpNodeOptions o;
    o.vless = test::node::VlessNodeConfig{*test::node::uuid_from_text(kUser), test::node::Misbehave::None};
    o.base_path = "/xh/";
    o.download_status = download_status;
    o.stall = stall;
    o.front.uuid = kUser;
    if (security == Security::Reality) {
      keys_ = test::node::reality_keypair();
      o.front.front = test::node::Front::Reality;
      o.front.reality_private_key = keys_.private_key;
      o.front.short_ids = {kShortId};
    } else {
      const auto& id = pki.identity(test::KeyKind::EcdsaP256);
      o.front.cert_pem = id.cert;
      o.front.key_pem = id.key;
    }
    security_ = security;
    node_.emplace(o);
  }
  test::XhttpNode& node() { return *node_; }

  Outbound outbound(XhttpMode mode, std::optional<std::string> extra = std::nullopt) const {
    Outbound o;
    o.address = "127.0.0.1";
    o.port = node_->port();
    o.id = kUser;
    o.network = Network::Xhttp;
    o.security = security_;
    o.xhttp = XhttpSettings{"/xh", std::nullopt, std::move(extra), mode};
    if (security_ == Security::Reality) {
      o.reality = RealitySettings{tls::hex_lower(keys_.public_key), kShortId, "localhost", "chrome", std::nullopt};
    } else {
      o.tls = TlsSettings{"localhost", {}, std::nullopt};
    }
    return o;
  }

 private:
  Security security_ = Security::Tls;
  test::node::RealityKeypair keys_;
  std::optional<test::XhttpNode> node_;
};

class XhttpConnectorTest : public ::testing::Test {
 protected:

  // One request through a fresh tunnel, the whole answer read.
  Task<std::expected<std::string, ConnectError>> fetch(const Outbound& outbound, std::string path) {
    const Target target{"127.0.0.1", env_.origin.port()};
    auto tunnel = co_await connector_.connect(outbound, target);
    if (!tunnel) co_return std::unexpected(tunnel.error());
    EXPECT_EQ(tunnel->kind, Tunnel::Kind::Xhttp);
    co_return co_await test::get_through(*tunnel->stream, std::move(path));
  }

  test::TrustedOrigin env_;
  TransportConnector connector_;
  test::Runtime rt_{1};  // one thread owns each connection
};

TEST_F(XhttpConnectorTest, EveryModeOverBothFrontsCarriesRequestsByteForByte) {
  for (Security security : {Security::Tls, Security::Reality}) {
    Node node(security, env_.pki);
    for (XhttpMode mode : kAllXhttpModes) {
      const std::string name = fmt::format("{} {}", to_text(security), to_text(mode));
      const std::size_t before = node.node().requests().size();
      auto page = rt_.run(fetch(node.outbound(mode), "/page"));
      ASSERT_TRUE(page) << name << ": " << static_cast<int>(page.error());
      EXPECT_EQ(body_of(*page), "page /page") << name;
      auto big = rt_.run(fetch(node.outbound(mode), "/big"));
      ASSERT_TRUE(big) << name;
      EXPECT_TRUE(body_of(*big) == env_.big) << name << ": " << big->size();

      // Auto is stream-up over tls (a GET, then one POST) and stream-one over reality (one
      // POST on the base path); the authority is the server name, never the target.
      const auto log = node.node().requests();
      ASSERT_GT(log.size(), before) << name;
      const auto& first = log[before];
      EXPECT_EQ(first.authority, "localhost") << name;
      const bool stream_one = mode == XhttpMode::StreamOne || (mode == XhttpMode::Auto && security == Security::Reality);
      EXPECT_EQ(first.method, stream_one ? "POST" : "GET") << name;
      if (mode == XhttpMode::Auto) {
        EXPECT_EQ(log.size() - before, stream_one ? 2u : 4u) << name;  // two tunnels
      }
    }
  }
}

// As over TLS: the wait for readability lasts while the destination is silent (the node's own
// HTTP/2 frames do not end it), and the read behind it gets the greeting, in every mode.
TEST_F(XhttpConnectorTest, WaitingForReadabilityLastsWhileTheDestinationIsSilent) {
  for (Security security : {Security::Tls, Security::Reality}) {
    Node node(security, env_.pki);
    for (XhttpMode mode : {XhttpMode::StreamOne, XhttpMode::StreamUp, XhttpMode::PacketUp}) {
      const std::string name = fmt::format("{} {}", to_text(security), to_text(mode));
      test::HeldGreeting destination;
      auto result = rt_.run([&]() -> Task<std::string> {
        const Outbound outbound = node.outbound(mode);
        const Target target{"127.0.0.1", destination.port()};
        auto tunnel = co_await connector_.connect(outbound, target);
        if (!tunnel) co_return "connect failed";
        // Packet-up never tells the node that the upload ended, so no echo would follow.
        co_return co_await test::greeting_after_idle_wait(*tunnel->stream, destination, mode != XhttpMode::PacketUp);
      }());
      EXPECT_EQ(result, mode == XhttpMode::PacketUp ? "220 ready\r\n" : "220 ready\r\n250 QUIT\r\n") << name;
    }
  }
}

TEST_F(XhttpConnectorTest, FiftyTunnelsAtOnceOverPacketUp) {
  using namespace asio::experimental::awaitable_operators;
  Node node(Security::Tls, env_.pki);
  const Outbound outbound = node.outbound(XhttpMode::PacketUp);
  int good = 0;
  rt_.run([&]() -> Task<void> {
    std::vector<std::string> got(50);
    auto one = [&](int i) -> Task<void> {
      // Named, not a temporary inside the co_await (g++ 12 destroys those twice).
      std::string path = "/t" + std::to_string(i);
      auto r = co_await fetch(outbound, std::move(path));
      if (r) got[static_cast<std::size_t>(i)] = body_of(*r);
    };
    // Fifty at once: ten groups of five, each group's tunnels side by side.
    auto all = [&](int base) -> Task<void> {
      co_await (one(base) && one(base + 1) && one(base + 2) && one(base + 3) && one(base + 4));
    };
    co_await (all(0) && all(5) && all(10) && all(15) && all(20));
    co_await (all(25) && all(30) && all(35) && all(40) && all(45));
    for (int i = 0; i < 50; ++i) good += got[static_cast<std::size_t>(i)] == "page /t" + std::to_string(i);
  }());
  EXPECT_EQ(good, 50);
}

TEST_F(XhttpConnectorTest, ProbeOpensTheSessionAndSendsNoVless) {
  Node node(Security::Tls, env_.pki);
  const std::size_t origin_before = env_.origin.requests().size();
  for (XhttpMode mode : {XhttpMode::StreamUp, XhttpMode::PacketUp, XhttpMode::StreamOne}) {
    const std::size_t before = node.node().requests().size();
    auto probed = rt_.run(connector_.probe(node.outbound(mode)));
    ASSERT_TRUE(probed) << to_text(mode);
    EXPECT_GT(probed->count(), 0);
    const std::size_t expected = before + (mode == XhttpMode::StreamUp ? 2u : 1u);
    const auto log = node.node().requests_once(expected);
    // The session's requests reached the node; no VLESS byte was sent in a body.
    ASSERT_EQ(log.size(), expected) << to_text(mode);
    for (std::size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i].body_bytes, 0u) << to_text(mode);
  }
  EXPECT_EQ(env_.origin.requests().size(), origin_before);

  Node refusing(Security::Tls, env_.pki, 404);
  auto probed = rt_.run(connector_.probe(refusing.outbound(XhttpMode::StreamUp)));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), ConnectError::Handshake);
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The caller's limit (the connect limit, the node check, a speed-test probe) gives up on a
// set-up the node never answers: the TLS connection, the HTTP/2 session and its driver go
// with it, in every mode, through connect and probe alike.
TEST_F(XhttpConnectorTest, GivingUpOnAStalledSetUpLeavesNoDescriptorOpen) {
  using namespace std::chrono_literals;
  Node stalling(Security::Tls, env_.pki, 200, true);
  // What the first dial sets up for good (the name lookup's own) belongs in the baseline: a
  // dial to a port where nothing listens leaves nothing else behind.
  Outbound nowhere = stalling.outbound(XhttpMode::StreamUp);
  nowhere.port = test::free_loopback_port();
  ASSERT_FALSE(rt_.run(connector_.probe(nowhere)));
  const std::size_t before = open_descriptors();
  for (XhttpMode mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    for (int i = 0; i < 3; ++i) {
      const Outbound outbound = stalling.outbound(mode);
      const Target target{"127.0.0.1", env_.origin.port()};
      rt_.run([&]() -> Task<void> {
        auto connect = connector_.connect(outbound, target);
        EXPECT_FALSE(co_await test::within(std::move(connect), 200ms)) << to_text(mode);
        auto probe = connector_.probe(outbound);
        EXPECT_FALSE(co_await test::within(std::move(probe), 200ms)) << to_text(mode);
      }());
    }
  }
  EXPECT_EQ(stalling.node().requests_once(18).size(), 18u);  // each set-up reached the node
  // The node's ends close as ours do; that takes a turn of its threads.
  std::size_t after = open_descriptors();
  for (int i = 0; i < 200 && after != before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = open_descriptors();
  }
  EXPECT_EQ(after, before);
}

TEST_F(XhttpConnectorTest, FailuresBecomeConnectErrors) {
  Node refusing(Security::Tls, env_.pki, 404);
  for (XhttpMode mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    auto r = rt_.run(fetch(refusing.outbound(mode), "/page"));
    ASSERT_FALSE(r) << to_text(mode);
    EXPECT_EQ(r.error(), ConnectError::Handshake) << to_text(mode);
  }
  Node node(Security::Tls, env_.pki);
  struct Case {
    const char* what;
    Outbound outbound;
    ConnectError error;
  };
  Outbound unreachable = node.outbound(XhttpMode::StreamUp);
  unreachable.port = test::free_loopback_port();
  Outbound bad_header = node.outbound(XhttpMode::StreamUp, R"({"headers": {"bad name": "1"}})");
  const Case cases[] = {
      {"nothing listens", unreachable, ConnectError::Unreachable},
      {"extra refused", node.outbound(XhttpMode::StreamUp, R"({"xPaddingObfs": false})"), ConnectError::IncompleteConfig},
      {"header name HTTP refuses", bad_header, ConnectError::Handshake},
  };
  for (const auto& c : cases) {
    auto r = rt_.run(fetch(c.outbound, "/page"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The session stays with the node's address as authority when nothing else is named.
  auto settings = xhttp_session_settings(
      [&] {
        Outbound o = node.outbound(XhttpMode::Auto);
        o.tls->server_name.reset();
        o.address = "2001:db8::1";
        return o;
      }(),
      "2001:db8::1");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->session.authority, "[2001:db8::1]");
  EXPECT_EQ(settings->mode, XhttpMode::StreamUp);
}

}  // namespace
}  // namespace qm::transport
