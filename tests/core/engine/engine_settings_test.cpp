// The settings rules of the engine, seen through what they change: the notice of each
// update, the port the next connect binds, and whether a failed connect offers to switch.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_driver.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kLink = "vless://u-1@node.example:443?type=tcp&security=tls&sni=node.example#n1";
const std::string kUpdated = "Notice Settings updated";
const std::string kOutOfRange = "Notice Update period must be within 1–24h (OQ-4)";
const std::string kPortLocked = "Notice Cannot change the local port while connected; disconnect and retry";
const std::string kFailedNoQuestion = "Notice Connection failed (Handshake failed)";
const std::string kFailedWithQuestion =
    "Notice Connection failed (Handshake failed), Switch to the auto-selected optimal node?";

class EngineSettingsRules : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    settings.local_port = test::free_loopback_port();
    engine.emplace(rt, ports, settings);
    EXPECT_TRUE(engine->send(Command::ImportShareLink{kLink}));
    engine->settle();
  }
  std::vector<std::string> update(SettingsPatch patch) {
    EXPECT_TRUE(engine->send(Command::UpdateSettings{patch}));
    return engine->settle();
  }
  // Whether a failed connect now asks about switching, i.e. what auto_select holds.
  bool failed_connect_asks() {
    ports.connector->script_probe("node.example", std::unexpected(ConnectError::Handshake));
    EXPECT_TRUE(engine->send(Command::Connect{"n1"}));
    const auto events = engine->settle();
    ports.connector->script_probe("node.example", 20ms);
    return !events.empty() && events.back() == kFailedWithQuestion;
  }
  std::vector<std::string> connect() {
    EXPECT_TRUE(engine->send(Command::Connect{"n1"}));
    return engine->settle();
  }

  test::Runtime rt;
  test::FakePorts ports;
  EngineSettings settings;
  std::optional<test::EngineDriver> engine;
};

TEST_F(EngineSettingsRules, PeriodRangeDecidesTheWholePatch) {
  struct Case {
    Duration period;
    bool accepted;
  };
  const Case cases[] = {
      {3599s, false}, {86400s + 1ns, false}, {-1s, false},
      {3600s, true},  {3600s + 1ns, true},   {86400s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period.count());
    const bool before = failed_connect_asks();
    SettingsPatch patch;
    patch.update_period = c.period;
    patch.auto_select = !before;
    EXPECT_THAT(update(patch), ElementsAre(c.accepted ? kUpdated : kOutOfRange));
    // A refused period leaves auto_select of the same patch unapplied too.
    EXPECT_EQ(failed_connect_asks(), c.accepted ? !before : before);
  }
}

TEST_F(EngineSettingsRules, ANewPeriodWakesTheStoppedAutoUpdateWithoutARefresh) {
  // An invalid token stops automatic fetching; the task then sleeps for an hour.
  const std::string url = "https://panel.example/sub/Ab12";
  ports.http->reply(url, test::FakeHttp::response(403, R"({"error":"token_invalid"})"));
  ASSERT_TRUE(engine->send(Command::ImportSubscription{"https://panel.example", "Ab12"}));
  engine->until("Notice Auto-update stopped after repeated failures; refresh manually to retry");
  engine->settle();
  ASSERT_TRUE(test::eventually([&] { return ports.clock->pending() == std::vector<Duration>{3600s}; }));
  ports.log->take();

  SettingsPatch patch;
  patch.update_period = 7200s;
  EXPECT_THAT(update(patch), ElementsAre(kUpdated));
  // Woken, the task plans afresh: its first automatic fetch is due one minute after it
  // started. Not a manual refresh, so nothing is fetched before that.
  ASSERT_TRUE(test::eventually([&] { return ports.clock->pending() == std::vector<Duration>{60s}; }));
  EXPECT_THAT(ports.log->take(), ::testing::IsEmpty());
  ports.http->reply(url, test::FakeHttp::response(200, R"({"version":1,"nodes":[]})"));
  ports.clock->advance(60s);
  EXPECT_THAT(engine->until("NodeList [n1]"), ElementsAre("SubscriptionUpdated []", "NodeList [n1]"));
  EXPECT_THAT(ports.log->take(), ElementsAre("http GET " + url));
}

TEST_F(EngineSettingsRules, AnEmptyPatchStillSaysUpdated) {
  EXPECT_THAT(update({}), ElementsAre(kUpdated));
  EXPECT_TRUE(failed_connect_asks());
}

TEST_F(EngineSettingsRules, PortIsRefusedWhileConnectedButTheRestOfThePatchHolds) {
  ASSERT_THAT(connect(), ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
  SettingsPatch patch;
  patch.local_port = settings.local_port;  // even the port in use
  patch.update_period = 7200s;
  patch.auto_select = false;
  EXPECT_THAT(update(patch), ElementsAre(kPortLocked));
  ASSERT_TRUE(engine->send(Command::Disconnect{}));
  engine->settle();
  EXPECT_FALSE(failed_connect_asks());
}

TEST_F(EngineSettingsRules, ANewPortIsUsedByTheNextConnect) {
  const std::uint16_t next_port = test::free_loopback_port();
  SettingsPatch patch;
  patch.local_port = next_port;
  EXPECT_THAT(update(patch), ElementsAre(kUpdated));
  ports.log->take();
  connect();
  ASSERT_TRUE(ports.journal->stored());
  EXPECT_EQ(ports.journal->stored()->port, next_port);
  EXPECT_EQ(ports.system_proxy->current().port, next_port);
  EXPECT_TRUE(test::accepts_connections(next_port));
}

}  // namespace
}  // namespace qm
