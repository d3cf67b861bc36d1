// Sign-in, subscription import and the fetch that follows, and the speed test that picks a
// node for a connect, all through the engine's handle with scripted ports.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_driver.hpp"

namespace qm {
namespace {

using ::testing::ElementsAre;
using test::FakeHttp;

constexpr const char* kDoc = R"({"version": 1, "nodes": [{"name": "n1", "outbound": {"protocol": "vless",
  "settings": {"vnext": [{"address": "a.example", "port": 443,
    "users": [{"id": "u-1", "encryption": "none", "flow": ""}]}]},
  "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "a.example"}}}}]})";

const HttpResponse kSignedIn = FakeHttp::response(200, "", {{"HX-Redirect", "/user"}, {"Set-Cookie", "uid=1"}});

class EngineTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    settings.local_port = test::free_loopback_port();
  }
  test::EngineDriver& start() {
    auto& e = engine.emplace(rt, ports, settings);
    EXPECT_THAT(e.settle(), ElementsAre("Status NotConfigured"));
    ports.log->take();
    return e;
  }

  test::Runtime rt;
  test::FakePorts ports;
  EngineSettings settings;
  std::optional<test::EngineDriver> engine;
};

TEST_F(EngineTasks, SignInStoresTheLinkAndFetchesAtOnce) {
  ports.http->reply("https://p.example/auth/login", kSignedIn);
  ports.http->reply("https://p.example/user/subscription-url",
                    FakeHttp::response(200, R"({"sub_url": "/link/sub/Ab12?x=1"})"));
  ports.http->reply("https://p.example/link/sub/Ab12", FakeHttp::response(200, kDoc));
  auto& e = start();

  ASSERT_TRUE(e.send(Command::SignIn{"https://p.example/", "me+1@x.io", "a b&d", true}));
  EXPECT_THAT(e.until("SubscriptionLinkReady https://p.example/link/sub/Ab12"),
              ElementsAre("Status SignedIn", "SignedIn", "SubscriptionLinkReady https://p.example/link/sub/Ab12"));
  // The new link is fetched at once, well inside the auto-update's first minute.
  EXPECT_THAT(e.until("Status Ready"), ElementsAre("SubscriptionUpdated [n1]", "NodeList [n1]", "Status Ready"));
  EXPECT_THAT(ports.log->take(),
              ElementsAre("http POST https://p.example/auth/login email=me%2B1%40x.io&password=a%20b%26d",
                          "http GET https://p.example/user/subscription-url", "cred.set subscription_token",
                          "cred.set password", "http GET https://p.example/link/sub/Ab12"));
  EXPECT_EQ(ports.credentials->value(CredentialKind::SubscriptionToken), "Ab12");
  EXPECT_EQ(ports.credentials->value(CredentialKind::Password), "a b&d");
}

TEST_F(EngineTasks, RejectedSignInReportsOnlyTheFailure) {
  ports.http->reply("https://p.example/auth/login",
                    FakeHttp::response(200, R"({"ret": 0, "msg": "Wrong password"})"));
  auto& e = start();
  ASSERT_TRUE(e.send(Command::SignIn{"https://p.example", "me@x.io", "pw", true}));
  EXPECT_THAT(e.settle(), ElementsAre("SignInFailed 0 Wrong password"));
  EXPECT_THAT(ports.log->take(), ElementsAre("http POST https://p.example/auth/login email=me%40x.io&password=pw"));
}

TEST_F(EngineTasks, SignInWithoutALinkAsksForOneAndKeepsThePassword) {
  ports.credentials->put(CredentialKind::Password, "old");
  ports.http->reply("https://p.example/auth/login", kSignedIn);
  ports.http->reply("https://p.example/user/subscription-url", FakeHttp::response(500, "oops"));
  auto& e = start();
  ASSERT_TRUE(e.send(Command::SignIn{"https://p.example", "me@x.io", "pw", false}));
  EXPECT_THAT(e.settle(),
              ElementsAre("Status SignedIn", "SignedIn", "SubscriptionLinkMissing",
                          "Notice Could not fetch the subscription automatically; paste the subscription "
                          "link manually"));
  EXPECT_THAT(ports.log->take(), ElementsAre("http POST https://p.example/auth/login email=me%40x.io&password=pw",
                                             "http GET https://p.example/user/subscription-url"));
  EXPECT_EQ(ports.credentials->value(CredentialKind::Password), "old");

  // Signed in but without a link: a refresh has nothing to fetch.
  ASSERT_TRUE(e.send(Command::RefreshSubscription{}));
  EXPECT_THAT(e.settle(), ElementsAre("Notice Sign in or import a subscription link first"));
}

TEST_F(EngineTasks, ImportMakesTheEngineReadyThenFetches) {
  ports.credentials->put(CredentialKind::Password, "old");
  ports.http->reply("https://p.example/sub/Ab12", FakeHttp::response(200, kDoc));
  auto& e = start();

  ASSERT_TRUE(e.send(Command::ImportSubscription{"https://p.example", "Ab-12"}));
  EXPECT_THAT(e.settle(), ElementsAre("Notice Invalid subscription link format"));
  ASSERT_TRUE(e.send(Command::ImportSubscription{"https://p.example:8443", "https://p.example/sub/Ab12"}));
  EXPECT_THAT(e.settle(), ElementsAre("Notice The panel address does not match the subscription link domain; "
                                      "check the site address used at sign-in"));
  EXPECT_TRUE(ports.log->take().empty());

  ASSERT_TRUE(e.send(Command::ImportSubscription{"https://p.example", "Ab12"}));
  EXPECT_THAT(e.until("NodeList [n1]"), ElementsAre("Status Ready", "SubscriptionUpdated [n1]", "NodeList [n1]"));
  EXPECT_THAT(ports.log->take(), ElementsAre("cred.set subscription_token", "http GET https://p.example/sub/Ab12"));
  EXPECT_EQ(ports.credentials->value(CredentialKind::Password), "old");

  // A failed refresh is reported with its retry.
  ASSERT_TRUE(e.send(Command::RefreshSubscription{}));

  EXPECT_THAT(e.until("Notice Retrying automatically in 60s"),
              ElementsAre("SubscriptionFailed Site unreachable", "Notice Site unreachable",
                          "Notice Retrying automatically in 60s"));
}

// Every fetch publishes the whole node list; once the app has read it, it is not kept.
TEST_F(EngineTasks, ManyRefreshesHoldNoOldNodeLists) {
  constexpr int kRefreshes = 300;
  for (int i = 0; i <= kRefreshes; ++i) ports.http->reply("https://p.example/sub/Ab12", FakeHttp::response(200, kDoc));
  auto& e = start();
  ASSERT_TRUE(e.send(Command::ImportSubscription{"https://p.example", "Ab12"}));
  e.until("NodeList [n1]");
  std::size_t most_held = 0;
  for (int i = 0; i < kRefreshes; ++i) {
    ASSERT_TRUE(e.send(Command::RefreshSubscription{}));
    e.until("NodeList [n1]");
    most_held = std::max(most_held, e.handle().event_rx.held());
  }
  // Kept until every receiver had passed them, the two events of each fetch would fill the
  // channel's 512 places; read at once, at most the events of the fetch in hand remain.
  EXPECT_LE(most_held, 2u);
}

constexpr const char* kSlowLink = "vless://u-1@slow.example:443?type=tcp&security=tls&sni=slow.example#n1";
constexpr const char* kQuickLink = "vless://u-2@quick.example:443?type=tcp&security=tls&sni=quick.example#n2";

TEST_F(EngineTasks, SpeedTestPicksTheNodeAndTheConnectFollows) {
  ports.connector->script_probe("slow.example", std::expected<Duration, ConnectError>(std::chrono::milliseconds(120)));
  ports.connector->script_probe("quick.example", std::expected<Duration, ConnectError>(std::chrono::milliseconds(40)));
  auto& e = start();
  ASSERT_TRUE(e.send(Command::ImportShareLink{kSlowLink}));
  ASSERT_TRUE(e.send(Command::ImportShareLink{kQuickLink}));
  e.settle();
  ports.log->take();

  ASSERT_TRUE(e.send(Command::Connect{std::nullopt}));
  // The scripted connector refuses the download, so the choice falls back to latency.
  EXPECT_THAT(e.until("Notice Connected: n2"),
              ElementsAre("Status Connecting", "SpeedReport 1/2 [n1]", "SpeedReport 2/2 [n2]",
                          "SpeedReport 2/2 finished [n2, n1] pick=n2",
                          "Notice Selected n2 (n2: Latency fallback (throughput test failed))",
                          "Status Connected n2 auto", "Notice Connected: n2"));
  const auto log = ports.log->take();
  const std::vector<std::string> measured(log.begin(), log.begin() + 8);
  EXPECT_THAT(measured,
              ElementsAre("connector.probe slow.example", "connector.probe slow.example",
                          "connector.probe slow.example", "connector.connect slow.example speed.cloudflare.com:80",
                          "connector.probe quick.example", "connector.probe quick.example",
                          "connector.probe quick.example", "connector.connect quick.example speed.cloudflare.com:80"));
  // Then the connect's own node check of the pick.
  EXPECT_EQ(log.at(8), "connector.probe quick.example");
}

TEST_F(EngineTasks, CancelledSpeedTestEndsTheConnect) {
  auto& e = start();
  ASSERT_TRUE(e.send(Command::ImportShareLink{kSlowLink}));
  ASSERT_TRUE(e.send(Command::ImportShareLink{kQuickLink}));
  e.settle();
  ports.connector->hold_probes("slow.example");

  ASSERT_TRUE(e.send(Command::Connect{std::nullopt}));
  ASSERT_TRUE(test::eventually([&] { return ports.connector->held("slow.example") == 1; }));
  ASSERT_TRUE(e.send(Command::CancelSpeedTest{}));
  EXPECT_THAT(e.until("Notice Cancelling speed test…"), ElementsAre("Status Connecting", "Notice Cancelling speed test…"));
  // The handshake under way finishes; nothing after it is measured.
  ports.connector->release_probes("slow.example");
  EXPECT_THAT(e.until("Notice Speed-test connection cancelled"),
              ElementsAre("SpeedReport 1/2 [n1]", "SpeedReport 1/1 finished cancelled [n1] pick=n1", "Status Failed",
                          "Notice Speed-test connection cancelled"));
  ASSERT_TRUE(e.send(Command::CancelSpeedTest{}));
  EXPECT_THAT(e.settle(), ElementsAre("Notice No speed test is running"));
}

}  // namespace
}  // namespace qm
