// The engine's start-up through its handle: the first event, a stored token, every recovery
// plan as carried out on the ports, and the command channel's limits.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_driver.hpp"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::describe;

const SysproxySnapshot kUserProxy{true, "corp.proxy", 3128, "*.local"};
const SysproxySnapshot kOurProxy{true, "127.0.0.1", 10808, "localhost;127.0.0.1"};
const Journal kConnectedJournal{JournalState::Connected, 10808, kUserProxy, 77, "quillmarten.exe", 500, 900};

class EngineStartup : public ::testing::Test {
 protected:
  void SetUp() override { set_language(Language::English); }
  test::Runtime rt;
  test::FakePorts ports;
};

TEST_F(EngineStartup, FirstEventIsNotConfiguredAndOnlyTheNeededCallsAreMade) {
  test::EngineDriver engine(rt, ports);
  EXPECT_THAT(engine.settle(), ElementsAre("Status NotConfigured"));
  EXPECT_THAT(ports.log->take(), ElementsAre("journal.load", "proxy.get", "cred.get subscription_token"));
}

TEST_F(EngineStartup, AnyStoredTokenSignsInAndAFailingStoreSaysNothing) {
  ports.credentials->put(CredentialKind::SubscriptionToken, "");
  {
    test::EngineDriver engine(rt, ports);
    EXPECT_THAT(engine.settle(), ElementsAre("Status NotConfigured", "Status SignedIn"));
  }
  ports.credentials->fail_all(true);
  test::EngineDriver engine(rt, ports);
  EXPECT_THAT(engine.settle(), ElementsAre("Status NotConfigured"));
}

TEST_F(EngineStartup, EveryRecoveryPlanCarriedOut) {
  const std::string set_user = "proxy.set " + test::describe(kUserProxy);
  struct Case {
    const char* what;
    std::optional<Journal> journal;
    bool journal_corrupted = false;
    std::optional<ProcessStatus> process;  // under pid 77
    SysproxySnapshot current;
    bool proxy_unreadable = false;
    int failing_sets = 0;
    std::vector<std::string> calls;  // after journal.load, before cred.get
    std::vector<std::string> notices;
    bool journal_kept;
    std::optional<JournalError> load_error = std::nullopt;  // other than corrupted
  };
  const std::string stale = "Stale system proxy from a previous abnormal exit detected and restored";
  const Case cases[] = {
      {"no journal, proxy off", std::nullopt, false, std::nullopt, {}, false, 0, {"proxy.get"}, {}, false},
      {"no journal, proxy pointing at our port", std::nullopt, false, std::nullopt, kOurProxy, false, 0,
       {"proxy.get", "proxy.set {false, , 0, }", "journal.remove"}, {stale}, false},
      {"no journal, proxy at another port", std::nullopt, false, std::nullopt,
       {true, "127.0.0.1", 10809, ""}, false, 0, {"proxy.get"}, {}, false},
      {"corrupted journal counts as none and stays", kConnectedJournal, true, std::nullopt, {}, false, 0,
       {"proxy.get"}, {"State journal corrupted; treating as no leftovers"}, true},
      {"corrupted journal, proxy pointing at us: restored, the journal still stays", kConnectedJournal, true,
       std::nullopt, kOurProxy, false, 0, {"proxy.get", "proxy.set {false, , 0, }"},
       {"State journal corrupted; treating as no leftovers", stale}, true},
      {"journal unreadable for now: nothing is touched, so the next start can read it", kConnectedJournal,
       false, std::nullopt, kOurProxy, false, 0, {},
       {"State journal could not be read; the system proxy is left as it is until the next start"}, true,
       JournalError::io("The process cannot access the file (os error 32)")},
      {"disconnected journal stays", Journal{JournalState::Disconnected, 10808, kUserProxy, 77, "quillmarten.exe", 500, 900},
       false, std::nullopt, kOurProxy, false, 0, {"owner.lookup 77", "proxy.get"}, {}, true},
      {"connected journal, no process", kConnectedJournal, false, std::nullopt, kOurProxy, false, 0,
       {"owner.lookup 77", "proxy.get", set_user, "journal.remove"}, {stale}, false},
      {"connected journal, id now another program's: left running", kConnectedJournal, false,
       ProcessStatus{"notepad.exe", 100, true}, kOurProxy, false, 0,
       {"owner.lookup 77", "proxy.get", set_user, "journal.remove"}, {stale}, false},
      {"connected journal, proxy unreadable: plan unaffected", kConnectedJournal, false, std::nullopt, {},
       true, 0, {"owner.lookup 77", "proxy.get", set_user, "journal.remove"}, {stale}, false},
      {"our orphan: ended, then restored", kConnectedJournal, false, ProcessStatus{"quillmarten.exe", 500, true},
       kOurProxy, false, 0, {"owner.lookup 77", "proxy.get", "owner.terminate 77", set_user, "journal.remove"},
       {"Orphan proxy process and stale system proxy detected; cleaned up and restored"}, false},
      {"restore fails: journal kept for the next start", kConnectedJournal, false, std::nullopt, kOurProxy,
       false, 1, {"owner.lookup 77", "proxy.get", set_user + " failed"},
       {"Stale system proxy detected, but restore failed; check system proxy settings manually"}, true},
      {"orphan and restore fails", kConnectedJournal, false, ProcessStatus{"quillmarten.exe", 500, true},
       kOurProxy, false, 1, {"owner.lookup 77", "proxy.get", "owner.terminate 77", set_user + " failed"},
       {"Orphan process and stale system proxy detected, but restore failed; check manually"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakePorts fresh;
    fresh.journal->store(c.journal);
    if (c.journal_corrupted) fresh.journal->fail_load(JournalError::corrupted());
    if (c.load_error) fresh.journal->fail_load(c.load_error);
    if (c.process) fresh.owner->add_process(77, *c.process);
    fresh.system_proxy->put(c.current);
    fresh.system_proxy->fail_get(c.proxy_unreadable);
    fresh.system_proxy->fail_next_sets(c.failing_sets);

    test::EngineDriver engine(rt, fresh);
    std::vector<std::string> events = {"Status NotConfigured"};
    for (const auto& n : c.notices) events.push_back("Notice " + n);
    EXPECT_EQ(engine.settle(), events);
    std::vector<std::string> calls = {"journal.load"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    calls.push_back("cred.get subscription_token");
    EXPECT_EQ(fresh.log->take(), calls);
    EXPECT_EQ(fresh.journal->stored().has_value(), c.journal_kept);
  }
}

TEST_F(EngineStartup, AFailedRestoreIsTriedAgainAtTheNextStart) {
  ports.journal->store(kConnectedJournal);
  ports.system_proxy->put(kOurProxy);
  ports.system_proxy->fail_next_sets(1);
  {
    test::EngineDriver engine(rt, ports);
    engine.settle();
  }
  ports.log->take();
  test::EngineDriver engine(rt, ports);
  EXPECT_THAT(engine.settle(),
              ElementsAre("Status NotConfigured",
                          "Notice Stale system proxy from a previous abnormal exit detected and restored"));
  EXPECT_EQ(ports.system_proxy->current(), kUserProxy);
  EXPECT_FALSE(ports.journal->stored());
}

TEST_F(EngineStartup, SixtyFifthWaitingCommandIsRefusedAtOnce) {
  // Keep the engine busy inside a connect whose node check does not answer yet.
  ports.connector->hold_probes("node.example");
  EngineSettings settings;
  settings.local_port = test::free_loopback_port();
  test::EngineDriver engine(rt, ports, settings);
  ASSERT_TRUE(engine.send(Command::ImportShareLink{
      "vless://u-1@node.example:443?type=tcp&security=tls&sni=node.example#n1"}));
  ASSERT_TRUE(engine.send(Command::Connect{"n1"}));
  ASSERT_TRUE(test::eventually([&] { return ports.connector->held("node.example") == 1; }));

  for (int i = 0; i < 64; ++i) ASSERT_TRUE(engine.send(Command::QueryStatus{})) << i;
  EXPECT_FALSE(engine.send(Command::QueryStatus{}));
  EXPECT_EQ(engine.handle().command_tx.try_send(Command::QueryStatus{}).error(), SendError::Full);

  ports.connector->release_probes("node.example");
  auto events = engine.settle();
  const auto connected = std::find(events.begin(), events.end(), "Notice Connected: n1");
  ASSERT_NE(connected, events.end());
  EXPECT_EQ(std::count(connected, events.end(), "Status Connected n1 manual"), 64);
  EXPECT_EQ(events.end() - connected, 65);
}

TEST_F(EngineStartup, DroppedCommandSendersShutTheEngineDownAndTheEventChannelStaysOpen) {
  test::EngineDriver engine(rt, ports);
  engine.settle();
  { auto gone = std::move(engine.handle().command_tx); }
  EXPECT_THAT(engine.until("EngineStopped"), ElementsAre("EngineStopped"));
  // Nothing more comes, yet the channel is open while the handle keeps its sender.
  auto after = engine.handle().event_rx.try_recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, RecvError::Kind::Closed);  // "nothing now" without waiting
  EXPECT_EQ(engine.handle().event_tx.send(Event::SignedIn{}), 1u);
  EXPECT_THAT(engine.until("SignedIn"), ElementsAre("SignedIn"));
}

TEST_F(EngineStartup, WithNoReceiverEventsAreDroppedAndTheEngineCarriesOn) {
  EngineSettings settings;
  settings.local_port = test::free_loopback_port();
  test::EngineDriver engine(rt, ports, settings);
  { auto gone = std::move(engine.handle().event_rx); }
  ASSERT_TRUE(engine.send(Command::ImportShareLink{
      "vless://u-1@node.example:443?type=tcp&security=tls&sni=node.example#n1"}));
  ASSERT_TRUE(engine.send(Command::Connect{"n1"}));
  EXPECT_TRUE(test::eventually([&] { return ports.system_proxy->current().port == settings.local_port; }));
  // A receiver subscribed now sees what comes after it, none of the dropped start.
  engine.handle().event_rx = engine.handle().event_tx.subscribe();
  const auto late = engine.settle();
  EXPECT_EQ(std::count(late.begin(), late.end(), "Status NotConfigured"), 0);
  EXPECT_THAT(engine.shut_down(), ElementsAre("Status Ready", "EngineStopped"));
}

TEST_F(EngineStartup, ShutdownEndsTheTaskSoLaterSendsSeeAClosedChannel) {
  test::EngineDriver engine(rt, ports);
  EXPECT_THAT(engine.shut_down(), ElementsAre("Status NotConfigured", "EngineStopped"));
  EXPECT_TRUE(test::eventually([&] {
    auto sent = engine.handle().command_tx.try_send(Command::QueryStatus{});
    return !sent && sent.error() == SendError::Closed;
  }));
}

}  // namespace
}  // namespace qm
