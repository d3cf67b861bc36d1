// Connect and disconnect through the engine's handle, with the real local proxy: the order
// of the port calls, every failing step and what it unwinds, and shutdown while connected.

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_driver.hpp"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kLink = "vless://u-1@node.example:443?type=tcp&security=tls&sni=node.example#n1";
constexpr const char* kSecondLink = "vless://u-2@other.example:443?type=tcp&security=tls&sni=other.example#n2";
const SysproxySnapshot kUserProxy{true, "corp.proxy", 3128, "*.local"};
constexpr Duration kNodeCheckLimit = std::chrono::seconds(15);

class EngineConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    settings.local_port = test::free_loopback_port();
    ports.system_proxy->put(kUserProxy);
  }

  std::string port() const { return std::to_string(settings.local_port); }
  std::string ours() const { return "{true, 127.0.0.1, " + port() + ", localhost;127.0.0.1}"; }
  std::string journal_write() const {
    return "journal.write connected port=" + port() + " prev={true, corp.proxy, 3128, *.local} pid=4242";
  }
  // The engine with one imported node, start-up calls cleared from the log.
  test::EngineDriver& ready(const char* link = kLink) {
    engine.emplace(rt, ports, settings);
    EXPECT_TRUE(engine->send(Command::ImportShareLink{link}));
    engine->settle();
    ports.log->take();
    return *engine;
  }
  std::vector<std::string> connect_by_name(const std::string& name) {
    EXPECT_TRUE(engine->send(Command::Connect{name}));
    return engine->settle();
  }

  // Declared first, so it goes last: the ports keep waits (the clock's sleepers) made on
  // its contexts.
  std::optional<Runtime> engine_runtime;
  test::Runtime rt;
  test::FakePorts ports;
  EngineSettings settings;
  std::optional<test::EngineDriver> engine;
};

TEST_F(EngineConnect, ImportThenConnectByNameThenDisconnect) {
  test::EngineDriver& e = engine.emplace(rt, ports, settings);
  ASSERT_TRUE(e.send(Command::ImportShareLink{kLink}));
  EXPECT_THAT(e.settle(), ElementsAre("Status NotConfigured", "Status Ready", "NodeList [n1]",
                                      "Notice Imported node n1 (manual import)"));
  ports.log->take();

  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
  // The journal is written before the system proxy is pointed at the local proxy.
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.probe node.example", "proxy.get", "journal.load", "owner.identity",
                                             journal_write(), "proxy.set " + ours()));
  ASSERT_TRUE(ports.journal->stored());
  EXPECT_EQ(ports.journal->stored()->state, JournalState::Connected);
  EXPECT_EQ(ports.journal->stored()->prev_sysproxy, kUserProxy);
  EXPECT_GT(ports.journal->stored()->updated_at, 0u);
  EXPECT_EQ(ports.system_proxy->current(),
            (SysproxySnapshot{true, "127.0.0.1", settings.local_port, "localhost;127.0.0.1"}));

  // The real local proxy serves on the port and dials through the connected node.
  const auto reply = test::socks5_connect(settings.local_port, "example.com", 80);
  ASSERT_TRUE(reply);
  EXPECT_NE(*reply, 0);  // the scripted connector refuses every dial
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.connect node.example example.com:80"));

  ASSERT_TRUE(e.send(Command::Disconnect{}));
  EXPECT_THAT(e.settle(), ElementsAre("Status Ready"));
  EXPECT_THAT(ports.log->take(),
              ElementsAre("journal.load", "proxy.set {true, corp.proxy, 3128, *.local}", "journal.remove"));
  EXPECT_FALSE(ports.journal->stored());
  EXPECT_FALSE(test::accepts_connections(settings.local_port));

  // The port is free again at once: connecting again binds it.
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
}

TEST_F(EngineConnect, RefusedConnectsChangeNothing) {
  engine.emplace(rt, ports, settings);
  engine->settle();
  EXPECT_THAT(connect_by_name("n1"), ElementsAre("Notice Sign in and fetch a subscription first"));
  ASSERT_TRUE(engine->send(Command::Disconnect{}));
  EXPECT_THAT(engine->settle(), ElementsAre("Notice Not connected"));
  ASSERT_TRUE(engine->send(Command::ImportShareLink{kLink}));
  engine->settle();
  ports.log->take();

  EXPECT_THAT(connect_by_name("ghost"), ElementsAre("Notice Node unavailable: ghost (does not exist)"));
  EXPECT_THAT(connect_by_name("N1"), ElementsAre("Notice Node unavailable: N1 (does not exist)"));
  // ConnectNode is the same command as Connect with a name.
  ASSERT_TRUE(engine->send(Command::ConnectNode{"n1"}));
  EXPECT_THAT(engine->settle(),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
  ports.log->take();
  EXPECT_THAT(connect_by_name("n1"), ElementsAre("Notice Already connected; disconnect before switching nodes"));
  ASSERT_TRUE(engine->send(Command::Connect{std::nullopt}));
  EXPECT_THAT(engine->settle(), ElementsAre("Notice Already connected; disconnect before switching nodes"));
  EXPECT_THAT(ports.log->take(), IsEmpty());
}

TEST_F(EngineConnect, ConnectWithoutNameOrToANodeThatIsNotUsable) {
  // A subscription whose only node lacks most of its settings.
  ports.http->reply("https://panel.example/sub/Ab12",
                    test::FakeHttp::response(200, R"({"version":1,"nodes":[{"name":"broken","outbound":{}}]})"));
  engine.emplace(rt, ports, settings);
  ASSERT_TRUE(engine->send(Command::ImportSubscription{"https://panel.example", "Ab12"}));
  EXPECT_THAT(engine->until("NodeList [broken]"),
              ElementsAre("Status NotConfigured", "Status Ready", "SubscriptionUpdated [broken]", "NodeList [broken]"));

  ASSERT_TRUE(engine->send(Command::Connect{std::nullopt}));
  EXPECT_THAT(engine->settle(), ElementsAre("Notice No usable nodes in the current subscription"));
  EXPECT_THAT(connect_by_name("broken"), ElementsAre("Notice Node unavailable: broken (Incomplete config)"));
  ASSERT_TRUE(engine->send(Command::QueryStatus{}));
  EXPECT_THAT(engine->settle(), ElementsAre("Status Ready"));
}

TEST_F(EngineConnect, PortTakenByAnotherProgram) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), settings.local_port});
  ready();
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Failed",
                          "Notice Local listening port " + port() +
                              " is in use; cannot start the local proxy"));
  EXPECT_THAT(ports.log->take(), IsEmpty());  // no check, no journal, the system proxy untouched
}

#ifdef _WIN32
TEST_F(EngineConnect, NoOtherProgramBindsBesideTheLocalProxy) {
  // On Windows a socket with SO_REUSEADDR may bind a port another socket listens on, unless
  // that one holds it exclusively; it would then receive the connections meant for us.
  ready();
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
  asio::io_context io;
  asio::ip::tcp::acceptor intruder(io);
  asio::error_code ec;
  intruder.open(asio::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec);
  intruder.set_option(asio::socket_base::reuse_address(true), ec);
  ASSERT_FALSE(ec);
  intruder.bind({asio::ip::address_v4::loopback(), settings.local_port}, ec);
  EXPECT_TRUE(ec) << "another socket bound the local proxy's port";
}
#endif

TEST_F(EngineConnect, EachFailedNodeCheckUnwindsTheLocalProxy) {
  using Script = test::FakeConnector::ProbeScript;
  const std::string question = ", Switch to the auto-selected optimal node?";
  struct Case {
    const char* what;
    Script script;
    bool auto_select;
    std::vector<std::string> tail;  // after Connecting and Failed
  };
  const Case cases[] = {
      {"handshake, auto-select on", std::unexpected(ConnectError::Handshake), true,
       {"ConnectFailed Handshake failed", "Notice Connection failed (Handshake failed)" + question}},
      {"handshake, auto-select off", std::unexpected(ConnectError::Handshake), false,
       {"ConnectFailed Handshake failed", "Notice Connection failed (Handshake failed)"}},
      {"unreachable", std::unexpected(ConnectError::Unreachable), true,
       {"ConnectFailed Network unreachable", "Notice Connection failed (Network unreachable)" + question}},
      {"incomplete configuration", std::unexpected(ConnectError::IncompleteConfig), false,
       {"ConnectFailed Incomplete configuration", "Notice Connection failed (Incomplete configuration)"}},
      {"a check that fails abnormally", test::FakeConnector::Throw{}, false,
       {"ConnectFailed Network unreachable", "Notice Connection failed (Network unreachable)"}},
      {"transport not supported: no failure event", std::unexpected(ConnectError::UnsupportedTransport), true,
       {"Notice Not implemented: this node's transport is not supported in the current version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ports.connector->script_probe("node.example", c.script);
    settings.auto_select = c.auto_select;
    ready();
    std::vector<std::string> expected = {"Status Connecting", "Status Failed"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(connect_by_name("n1"), expected);
    EXPECT_THAT(ports.log->take(), ElementsAre("connector.probe node.example"));
    EXPECT_FALSE(test::accepts_connections(settings.local_port));
    EXPECT_EQ(ports.system_proxy->current(), kUserProxy);
    engine.reset();
    ports.log->take();
  }
}

TEST_F(EngineConnect, FailureNoticeInPersianJoinsTheQuestionWithAPersianComma) {
  ports.connector->script_probe("node.example", std::unexpected(ConnectError::Handshake));
  ready();
  set_language(Language::Persian);
  const auto events = connect_by_name("n1");
  set_language(Language::English);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            "Notice اتصال ناموفق بود (دستدهی ناموفق بود)، به نود بهینه انتخابشده بهطور خودکار سوییچ شود؟");
}

TEST_F(EngineConnect, NodeCheckOutOfTimeThenRetryFromFailed) {
  ports.connector->script_probe("node.example", test::FakeConnector::Hang{});
  ready();
  ASSERT_TRUE(engine->send(Command::Connect{"n1"}));
  ASSERT_TRUE(test::eventually([&] {
    const auto pending = ports.clock->pending();
    return std::find(pending.begin(), pending.end(), kNodeCheckLimit) != pending.end();
  }));
  // While the check runs, the next command waits its turn.
  ports.clock->advance(kNodeCheckLimit);
  EXPECT_THAT(engine->settle(),
              ElementsAre("Status Connecting", "Status Failed", "ConnectFailed Network unreachable",
                          "Notice Connection failed (Network unreachable), Switch to the auto-selected "
                          "optimal node?"));
  EXPECT_FALSE(test::accepts_connections(settings.local_port));

  ports.connector->script_probe("node.example", std::chrono::milliseconds(20));
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
}

TEST_F(EngineConnect, FailedJournalWriteLeavesTheSystemProxyAlone) {
  ports.journal->fail_write(JournalError::io("disk full"));
  ready();
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Failed",
                          "Notice Failed to write the state journal; connection aborted"));
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.probe node.example", "proxy.get", "journal.load", "owner.identity",
                                             journal_write()));
  EXPECT_FALSE(test::accepts_connections(settings.local_port));
}

TEST_F(EngineConnect, FailedSystemProxyWritePutsThePreviousSettingBack) {
  const std::string put_back = "proxy.set {true, corp.proxy, 3128, *.local}";
  struct Case {
    const char* what;
    int failing_sets;
    std::vector<std::string> unwind;
    bool journal_kept;
  };
  const Case cases[] = {
      {"put back, journal removed", 1, {"proxy.set " + ours() + " failed", put_back, "journal.remove"}, false},
      {"put back fails too: journal kept for the next start", 2,
       {"proxy.set " + ours() + " failed", put_back + " failed"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ports.system_proxy->fail_next_sets(c.failing_sets);
    ready();
    EXPECT_THAT(connect_by_name("n1"),
                ElementsAre("Status Connecting", "Status Failed",
                            "Notice Failed to set the system proxy; connection aborted"));
    std::vector<std::string> calls = {"connector.probe node.example", "proxy.get", "journal.load", "owner.identity",
                                      journal_write()};
    calls.insert(calls.end(), c.unwind.begin(), c.unwind.end());
    EXPECT_EQ(ports.log->take(), calls);
    EXPECT_EQ(ports.journal->stored().has_value(), c.journal_kept);
    EXPECT_FALSE(test::accepts_connections(settings.local_port));
    engine.reset();
    ports.journal->store(std::nullopt);
    ports.log->take();
  }
}

TEST_F(EngineConnect, DisconnectRestoresFromJournalElseSavedSetting) {
  struct Case {
    const char* what;
    bool journal_missing;
    bool journal_unreadable;
  };
  const Case cases[] = {{"journal gone", true, false}, {"journal unreadable", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ready();
    connect_by_name("n1");
    ports.log->take();
    if (c.journal_missing) ports.journal->store(std::nullopt);
    if (c.journal_unreadable) ports.journal->fail_load(JournalError::corrupted());
    ASSERT_TRUE(engine->send(Command::Disconnect{}));
    EXPECT_THAT(engine->settle(), ElementsAre("Status Ready"));
    EXPECT_THAT(ports.log->take(), ElementsAre("journal.load", "proxy.set {true, corp.proxy, 3128, *.local}",
                                               "journal.remove"));
    ports.journal->fail_load(std::nullopt);
    engine.reset();
    ports.log->take();
  }
}

TEST_F(EngineConnect, FailedRestoreOnDisconnectKeepsTheJournalForTheNextStart) {
  ready();
  connect_by_name("n1");
  ports.log->take();
  ports.system_proxy->fail_next_sets(1);
  ASSERT_TRUE(engine->send(Command::Disconnect{}));
  EXPECT_THAT(engine->settle(),
              ElementsAre("Notice Failed to restore system proxy: System proxy backend unavailable: denied",
                          "Status Ready"));
  EXPECT_THAT(ports.log->take(), ElementsAre("journal.load", "proxy.set {true, corp.proxy, 3128, *.local} failed"));
  ASSERT_TRUE(ports.journal->stored());
  EXPECT_FALSE(test::accepts_connections(settings.local_port));

  // A connect before that records the user's setting again, not the proxy still left at us.
  ports.log->take();
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.probe node.example", "proxy.get", "journal.load",
                                             "owner.identity", journal_write(), "proxy.set " + ours()));
  ports.system_proxy->fail_next_sets(1);
  ASSERT_TRUE(engine->send(Command::Disconnect{}));
  engine->settle();

  // The next start finds the journal of a process that is gone and restores from it.
  engine.reset();
  ports.log->take();
  engine.emplace(rt, ports, settings);
  EXPECT_THAT(engine->settle(),
              ElementsAre("Status NotConfigured",
                          "Notice Stale system proxy from a previous abnormal exit detected and restored"));
  EXPECT_EQ(ports.system_proxy->current(), kUserProxy);
  EXPECT_FALSE(ports.journal->stored());
}

TEST_F(EngineConnect, OnTheRunTimeTheProxyServesDialsAndStops) {
  engine.emplace(rt, ports, settings, &engine_runtime.emplace(3));
  ASSERT_TRUE(engine->send(Command::ImportShareLink{kLink}));
  engine->settle();
  ports.log->take();
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
  ports.log->take();
  // More clients than contexts, so every context serves at least one.
  for (int i = 0; i < 4; ++i) {
    const auto reply = test::socks5_connect(settings.local_port, "example.com", 80);
    ASSERT_TRUE(reply);
    EXPECT_NE(*reply, 0);
  }
  EXPECT_THAT(ports.log->take(), ElementsAreArray(std::vector<std::string>(
                                     4, "connector.connect node.example example.com:80")));
  EXPECT_THAT(engine->shut_down(), ElementsAre("Status Ready", "EngineStopped"));
  EXPECT_FALSE(test::accepts_connections(settings.local_port));
}

TEST_F(EngineConnect, AnUnreadableJournalBehindOurProxyAbortsTheConnect) {
  ready();
  connect_by_name("n1");
  ports.system_proxy->fail_next_sets(1);
  ASSERT_TRUE(engine->send(Command::Disconnect{}));
  engine->settle();
  const std::optional<Journal> kept = ports.journal->stored();
  ASSERT_TRUE(kept);

  // Held open by another program: what the user had is unknown, so nothing is recorded.
  ports.journal->fail_load(JournalError::io("The process cannot access the file (os error 32)"));
  ports.log->take();
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Failed",
                          "Notice Failed to read the state journal; connection aborted"));
  EXPECT_THAT(ports.log->take(), ElementsAre("connector.probe node.example", "proxy.get", "journal.load"));
  EXPECT_EQ(ports.journal->stored(), kept);
  EXPECT_FALSE(test::accepts_connections(settings.local_port));

  // Once the user's own setting is back in force, it is what the connect records.
  ports.system_proxy->put(kUserProxy);
  EXPECT_THAT(connect_by_name("n1"),
              ElementsAre("Status Connecting", "Status Connected n1 manual", "Notice Connected: n1"));
}

TEST_F(EngineConnect, ShutdownWhileConnectedDisconnectsFirst) {
  ready();
  connect_by_name("n1");
  ports.log->take();
  EXPECT_THAT(engine->shut_down(), ElementsAre("Status Ready", "EngineStopped"));
  EXPECT_THAT(ports.log->take(),
              ElementsAre("journal.load", "proxy.set {true, corp.proxy, 3128, *.local}", "journal.remove"));
  EXPECT_FALSE(test::accepts_connections(settings.local_port));
}

// Exit while connected, with the engine stuck in a sign-in whose panel never answers and 64
// more commands waiting behind it: the shutdown is accepted anyway, goes past them, cuts the
// sign-in short, and puts the user's proxy back before the engine says it has stopped.
TEST_F(EngineConnect, ShutdownGoesPastAFullChannelAndCutsTheCommandInHandShort) {
  ready();
  connect_by_name("n1");
  ports.http->hang("https://p.example/auth/login");
  ASSERT_TRUE(engine->send(Command::SignIn{"https://p.example", "me@x.io", "pw", false}));
  ASSERT_TRUE(test::eventually([&] { return ports.http->hanging() == 1; }));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(engine->send(Command::QueryStatus{})) << i;
  ASSERT_FALSE(engine->send(Command::QueryStatus{}));
  ports.log->take();

  const auto events = engine->shut_down();
  // The cut sign-in may still report its failure; no waiting command is handled.
  EXPECT_THAT(events, ::testing::Not(::testing::Contains("Status Connected n1 manual")));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "Status Ready");
  EXPECT_EQ(events.back(), "EngineStopped");
  EXPECT_EQ(ports.http->hanging(), 0u);
  const auto calls = ports.log->take();
  EXPECT_THAT(calls, ::testing::IsSupersetOf({std::string("proxy.set {true, corp.proxy, 3128, *.local}"),
                                              std::string("journal.remove")}));
  EXPECT_EQ(ports.system_proxy->current(), kUserProxy);
  EXPECT_FALSE(ports.journal->stored());
  EXPECT_FALSE(test::accepts_connections(settings.local_port));
}

// A shutdown during a node check that does not answer: the connect is abandoned at once and
// the system proxy, never changed, stays the user's.
TEST_F(EngineConnect, ShutdownDuringANodeCheckAbandonsTheConnect) {
  ready();
  ports.connector->script_probe("node.example", test::FakeConnector::Hang{});
  ASSERT_TRUE(engine->send(Command::Connect{"n1"}));
  ASSERT_TRUE(test::eventually([&] { return test::accepts_connections(settings.local_port); }));
  EXPECT_THAT(engine->shut_down(), ::testing::Contains("EngineStopped"));
  EXPECT_EQ(ports.system_proxy->current(), kUserProxy);
  EXPECT_FALSE(ports.journal->stored());
  EXPECT_TRUE(test::eventually([&] { return !test::accepts_connections(settings.local_port); }));
}

}  // namespace
}  // namespace qm
