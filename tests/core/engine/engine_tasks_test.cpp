// The engine's side of its own tasks, through its handle: subscription results from the
// auto-update task, how a choosing speed test ends, the auto-switch of a connected node and
// the outcomes that a later choice has overtaken.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "support/engine_driver.hpp"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSite = "https://panel.example";
constexpr const char* kUrl = "https://panel.example/sub/Ab12";
const SysproxySnapshot kUserProxy{true, "corp.proxy", 3128, "*.local"};

// A subscription document of usable TLS nodes; node N lives at the address "n.example".
std::string document(const std::vector<std::string>& names) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& name : names) {
    std::string address = name + ".example";
    std::transform(address.begin(), address.end(), address.begin(), ::tolower);
    nodes.push_back({{"name", name},
                     {"outbound",
                      {{"protocol", "vless"},
                       {"settings", {{"vnext", {{{"address", address}, {"port", 443},
                                                  {"users", {{{"id", "u-" + name}, {"encryption", "none"}}}}}}}}},
                       {"streamSettings", {{"network", "tcp"}, {"security", "tls"},
                                           {"tlsSettings", {{"serverName", address}}}}}}}});
  }
  return nlohmann::json{{"version", 1}, {"nodes", nodes}}.dump();
}

std::vector<std::string> without_progress(std::vector<std::string> events) {
  std::erase_if(events, [](const std::string& e) {
    return e.starts_with("SpeedReport") && e.find(" finished") == std::string::npos;
  });
  return events;
}

class EngineTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    settings.local_port = test::free_loopback_port();
    ports.system_proxy->put(kUserProxy);
  }

  // Imports the subscription and waits for its first fetch to be reported.
  test::EngineDriver& subscribed(const std::vector<std::string>& names) {
    auto& e = engine.emplace(rt, ports, settings);
    ports.http->reply(kUrl, test::FakeHttp::response(200, document(names)));
    EXPECT_TRUE(e.send(Command::ImportSubscription{kSite, "Ab12"}));
    e.until("NodeList [" + fmt::format("{}", fmt::join(names, ", ")) + "]");
    e.settle();
    return e;
  }
  // A manual refresh that delivers this document; the events up to its node list.
  std::vector<std::string> refresh(const std::vector<std::string>& names) {
    ports.http->reply(kUrl, test::FakeHttp::response(200, document(names)));
    EXPECT_TRUE(engine->send(Command::RefreshSubscription{}));
    return engine->until("NodeList [" + fmt::format("{}", fmt::join(names, ", ")) + "]");
  }
  // Connected to A, a refresh drops A and starts an auto-switch test over B and C (C the
  // quicker); the test is held in C's first handshake. Events up to the held handshake are read.
  test::EngineDriver& switching_while_c_is_measured() {
    auto& e = subscribed({"A", "B", "C"});
    ports.connector->script_probe("c.example", std::chrono::milliseconds(10));
    EXPECT_TRUE(e.send(Command::Connect{"A"}));
    e.settle();
    ports.connector->hold_probes("c.example");
    refresh({"B", "C"});
    EXPECT_TRUE(test::eventually([&] { return ports.connector->held("c.example") == 1; }));
    return e;
  }
  std::vector<std::string> send_and_settle(Command command) {
    EXPECT_TRUE(engine->send(std::move(command)));
    return engine->settle();
  }

  test::Runtime rt;
  test::FakePorts ports;
  EngineSettings settings;
  std::optional<test::EngineDriver> engine;
};

TEST_F(EngineTasks, FetchResultsAndTheirNotices) {
  auto& e = engine.emplace(rt, ports, settings);
  EXPECT_THAT(send_and_settle(Command::RefreshSubscription{}),
              ElementsAre("Status NotConfigured", "Notice Sign in or import a subscription link first"));

  ports.http->reply(kUrl, test::FakeHttp::response(500, "oops"));
  ASSERT_TRUE(e.send(Command::ImportSubscription{kSite, "Ab12"}));
  EXPECT_THAT(e.until("Notice Retrying automatically in 60s"),
              ElementsAre("Status Ready", "SubscriptionFailed Site unreachable", "Notice Site unreachable",
                          "Notice Retrying automatically in 60s"));

  ports.http->reply(kUrl, test::FakeHttp::response(403, R"({"error":"token_invalid"})"));
  const std::string invalid = "Notice Subscription invalid; sign in again or paste a new subscription link";
  ASSERT_TRUE(e.send(Command::RefreshSubscription{}));
  EXPECT_THAT(e.until("Notice Auto-update stopped after repeated failures; refresh manually to retry"),
              ElementsAre("SubscriptionFailed Subscription invalid; sign in again or paste a new subscription link",
                          invalid, "AutoUpdateStopped",
                          "Notice Auto-update stopped after repeated failures; refresh manually to retry"));
  EXPECT_THAT(e.settle(), ElementsAre(invalid));  // the same text twice for an invalid token

  // Success after that: the list, and no state change once ready.
  EXPECT_THAT(refresh({"A", "B"}), ElementsAre("SubscriptionUpdated [A, B]", "NodeList [A, B]"));
  EXPECT_THAT(e.settle(), IsEmpty());
}

TEST_F(EngineTasks, ManualNodeHidesTheSubscriptionNodeOfTheSameName) {
  auto& e = subscribed({"A", "B"});
  ASSERT_TRUE(e.send(Command::ImportShareLink{"vless://u@manual.example:443?type=tcp&security=tls&sni=m#B"}));
  EXPECT_THAT(e.settle(), ElementsAre("NodeList [B, A]", "Notice Imported node B (manual import)"));
  ASSERT_TRUE(e.send(Command::ImportShareLink{"vless://u@second.example:443?type=tcp&security=tls&sni=m#C"}));
  ASSERT_TRUE(e.send(Command::ImportShareLink{"vless://u@third.example:443?type=tcp&security=tls&sni=m#B"}));
  // Importing a name again moves it to the end of the manual nodes.
  EXPECT_THAT(e.settle(), ElementsAre("NodeList [B, C, A]", "Notice Imported node C (manual import)",
                                      "NodeList [C, B, A]", "Notice Imported node B (manual import)"));
  // The connect goes to the manual node's address.
  ASSERT_TRUE(e.send(Command::Connect{"B"}));
  e.settle();
  EXPECT_THAT(ports.log->take(), ::testing::Contains("connector.probe third.example"));
}

TEST_F(EngineTasks, SpeedTestSelectionEndings) {
  struct Case {
    const char* what;
    bool cancel;
    bool all_fail;
    std::vector<std::string> ending;
  };
  const Case cases[] = {
      {"cancelled", true, false,
       {"SpeedReport 1/1 finished cancelled [A] pick=A", "Status Failed",
        "Notice Speed-test connection cancelled"}},
      {"no node answers", false, true,
       {"SpeedReport 2/2 finished [A, B]", "Status Failed", "Notice All nodes are unreachable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& e = subscribed({"A", "B"});
    if (c.all_fail) {
      ports.connector->script_probe("a.example", std::unexpected(ConnectError::Unreachable));
      ports.connector->script_probe("b.example", std::unexpected(ConnectError::Unreachable));
    }
    ports.connector->hold_probes("a.example");
    ASSERT_TRUE(e.send(Command::Connect{std::nullopt}));
    ASSERT_TRUE(test::eventually([&] { return ports.connector->held("a.example") == 1; }));
    // While the test chooses, the engine answers other commands.
    EXPECT_THAT(send_and_settle(Command::Disconnect{}), ElementsAre("Status Connecting", "Notice Not connected"));
    EXPECT_THAT(send_and_settle(Command::Connect{"B"}), ElementsAre("Notice Connecting, please wait"));
    if (c.cancel) {
      EXPECT_THAT(send_and_settle(Command::CancelSpeedTest{}), ElementsAre("Notice Cancelling speed test…"));
    }
    ports.connector->release_probes("a.example");
    // A node interrupted by the cancel still reports what it measured; the rest are not tested.
    EXPECT_EQ(without_progress(e.until(c.ending.back())), c.ending);
    engine.reset();
    ports.connector->script_probe("a.example", std::chrono::milliseconds(50));
    ports.connector->script_probe("b.example", std::chrono::milliseconds(50));
  }
}

TEST_F(EngineTasks, SubscriptionUpdateKeepingTheCurrentNodeSaysNothingMore) {
  auto& e = subscribed({"A", "B"});
  ASSERT_TRUE(e.send(Command::Connect{"A"}));
  e.settle();
  EXPECT_THAT(refresh({"B", "A"}), ElementsAre("SubscriptionUpdated [B, A]", "NodeList [B, A]"));
  EXPECT_THAT(e.settle(), IsEmpty());
}

TEST_F(EngineTasks, CurrentNodeGoneWithAutoReconnectOffOnlyAsks) {
  settings.auto_reconnect = false;
  auto& e = subscribed({"A", "B"});
  ASSERT_TRUE(e.send(Command::Connect{"A"}));
  e.settle();
  refresh({"B"});
  EXPECT_THAT(e.settle(), ElementsAre("Notice Current node invalid; switch?"));
}

TEST_F(EngineTasks, CurrentNodeGoneAndNoUsableNodeLeftDisconnects) {
  auto& e = subscribed({"A"});
  ASSERT_TRUE(e.send(Command::Connect{"A"}));
  e.settle();
  ports.log->take();
  refresh({});
  EXPECT_THAT(e.settle(), ElementsAre("Notice Current node invalid and all nodes unreachable; disconnected",
                                      "Status Ready"));
  EXPECT_THAT(ports.log->take(), ElementsAre("http GET https://panel.example/sub/Ab12", "journal.load",
                                             "proxy.set {true, corp.proxy, 3128, *.local}", "journal.remove"));
}

TEST_F(EngineTasks, CurrentNodeGoneAutoSwitchesNewConnectionsWithoutAStatus) {
  auto& e = subscribed({"A", "B", "C"});
  ports.connector->script_probe("c.example", std::chrono::milliseconds(10));
  ASSERT_TRUE(e.send(Command::Connect{"A"}));
  e.settle();
  refresh({"B", "C"});
  EXPECT_THAT(e.until("Notice Current node invalid; auto-switched to C (C: Latency fallback (throughput test "
                      "failed))"),
              ElementsAre("Notice Current node invalid; auto-switching using the speed test…",
                          "SpeedReport 1/2 [B]", "SpeedReport 2/2 [C]", "SpeedReport 2/2 finished [C, B] pick=C",
                          "Notice Current node invalid; auto-switched to C (C: Latency fallback (throughput test "
                          "failed))"));
  // No status went out, so the window keeps the old name; asked, the engine names the new
  // node, and new proxied connections go through it.
  EXPECT_THAT(send_and_settle(Command::QueryStatus{}), ElementsAre("Status Connected C auto"));
  ports.log->take();
  test::socks5_connect(settings.local_port, "example.com", 80);
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.connect c.example example.com:80"));
}

TEST_F(EngineTasks, AutoSwitchOvertakenByAConnectByHandChangesNothing) {
  auto& e = switching_while_c_is_measured();

  // The user picks B by hand while the test still measures.
  ASSERT_TRUE(e.send(Command::Disconnect{}));
  ASSERT_TRUE(e.send(Command::Connect{"B"}));
  e.until("Notice Connected: B");
  ports.connector->release_probes("c.example");
  EXPECT_THAT(without_progress(e.until("SpeedReport 2/2 finished [C, B] pick=C")),
              ElementsAre("SpeedReport 2/2 finished [C, B] pick=C"));
  EXPECT_THAT(send_and_settle(Command::QueryStatus{}), ElementsAre("Status Connected B manual"));
  ports.log->take();
  test::socks5_connect(settings.local_port, "example.com", 80);
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.connect b.example example.com:80"));
}

TEST_F(EngineTasks, OutcomeOfATestANewerOneReplacedIsIgnored) {
  auto& e = switching_while_c_is_measured();

  // Disconnected, the user asks for a fresh choice: a second test over the same nodes, held
  // in its first handshake until the older test has ended.
  ports.connector->hold_probes("b.example");
  ASSERT_TRUE(e.send(Command::Disconnect{}));
  ASSERT_TRUE(e.send(Command::Connect{std::nullopt}));
  ASSERT_TRUE(test::eventually([&] { return ports.connector->held("b.example") == 1; }));
  ports.connector->release_probes("c.example");
  EXPECT_THAT(e.until("SpeedReport 2/2 [C]"),
              ElementsAre("Notice Current node invalid; auto-switching using the speed test…",
                          "SpeedReport 1/2 [B]", "Status Ready", "Status Connecting", "SpeedReport 2/2 [C]"));
  ports.connector->release_probes("b.example");
  // Only the newer test's outcome is reported and acted on.
  EXPECT_THAT(without_progress(e.until("Notice Connected: C")),
              ElementsAre("SpeedReport 2/2 finished [C, B] pick=C",
                          "Notice Selected C (C: Latency fallback (throughput test failed))",
                          "Status Connected C auto", "Notice Connected: C"));
  // The cancel flag is the newer test's, and that one has ended.
  EXPECT_THAT(without_progress(send_and_settle(Command::CancelSpeedTest{})),
              ElementsAre("Notice No speed test is running"));
}

}  // namespace
}  // namespace qm
