// The engine's pure decisions: the transition table, the start-up recovery plan, the node
// choice and the report order.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/node_choice.hpp"
#include "core/engine/recovery.hpp"
#include "core/engine/state.hpp"

namespace qm {

void PrintTo(const SpeedPick& p, std::ostream* os) { *os << "{" << p.name << ", " << p.detail << "}"; }

namespace {

using namespace std::chrono_literals;
using S = EngineState;
using T = StateTrigger;

TEST(TransitionTable, EveryPairOfTriggerAndState) {
  constexpr S all[] = {S::NotConfigured, S::SignedIn, S::Ready, S::Connecting, S::Connected, S::Failed};
  struct Row {
    T trigger;
    std::vector<std::pair<S, S>> allowed;  // from, to; every other state refuses
  };
  const Row table[] = {
      {T::SignedIn, {{S::NotConfigured, S::SignedIn}}},
      {T::SourceImported, {{S::NotConfigured, S::Ready}, {S::SignedIn, S::Ready}}},
      {T::SubscriptionLoaded, {{S::SignedIn, S::Ready}}},
      {T::ConnectRequested, {{S::Ready, S::Connecting}}},
      {T::Connected, {{S::Connecting, S::Connected}}},
      {T::ConnectFailed, {{S::Connecting, S::Failed}}},
      {T::RetryConnect, {{S::Failed, S::Connecting}}},
      {T::Disconnected, {{S::Connected, S::Ready}}},
      {T::ConnectionLost, {{S::Connected, S::Ready}}},
      {T::Reset,
       {{S::NotConfigured, S::NotConfigured}, {S::SignedIn, S::NotConfigured}, {S::Ready, S::NotConfigured},
        {S::Connected, S::NotConfigured}, {S::Failed, S::NotConfigured}}},
  };
  for (const auto& row : table) {
    for (S from : all) {
      std::optional<S> expected;
      for (auto [f, to] : row.allowed) {
        if (f == from) expected = to;
      }
      EXPECT_EQ(next_state(from, row.trigger), expected)
          << "trigger " << int(row.trigger) << " from " << int(from);
    }
  }
}

TEST(RecoveryPlan, FromJournalProcessAndCurrentProxy) {
  const SysproxySnapshot user{true, "corp.proxy", 3128, "*.local"};
  const SysproxySnapshot ours{true, "127.0.0.1", 10808, "localhost;127.0.0.1"};
  const Journal connected{JournalState::Connected, 10808, user, 77, "quillmarten.exe", 500, 900};
  Journal disconnected = connected;
  disconnected.state = JournalState::Disconnected;
  const auto alive = [](std::string name, std::uint64_t started) {
    return ProcessStatus{std::move(name), started, true};
  };
  struct Case {
    const char* what;
    std::optional<Journal> journal;
    std::optional<ProcessStatus> process;
    SysproxySnapshot current;
    RecoveryPlan expected;
  };
  const Case cases[] = {
      {"no journal, proxy off", std::nullopt, std::nullopt, {}, RecoveryPlan::Nothing{}},
      {"no journal, proxy at our port", std::nullopt, std::nullopt, ours,
       RecoveryPlan::RestoreProxy{SysproxySnapshot::disabled()}},
      {"no journal, another port", std::nullopt, std::nullopt, {true, "127.0.0.1", 10809, ""},
       RecoveryPlan::Nothing{}},
      {"no journal, localhost by name", std::nullopt, std::nullopt, {true, "localhost", 10808, ""},
       RecoveryPlan::Nothing{}},
      {"no journal, ours but disabled", std::nullopt, std::nullopt, {false, "127.0.0.1", 10808, ""},
       RecoveryPlan::Nothing{}},
      {"disconnected journal", disconnected, std::nullopt, ours, RecoveryPlan::Nothing{}},
      {"no process", connected, std::nullopt, ours, RecoveryPlan::RestoreProxy{user}},
      {"process not alive", connected, ProcessStatus{"quillmarten.exe", 500, false}, ours,
       RecoveryPlan::RestoreProxy{user}},
      {"our orphan", connected, alive("quillmarten.exe", 500), ours, RecoveryPlan::CleanUpOrphan{user, 77}},
      {"our orphan started as the journal was written", connected, alive("quillmarten.exe", 900), ours,
       RecoveryPlan::CleanUpOrphan{user, 77}},
      {"id reused by a later process", connected, alive("quillmarten.exe", 901), ours,
       RecoveryPlan::RestoreProxy{user}},
      {"id reused by another program", connected, alive("notepad.exe", 500), ours,
       RecoveryPlan::RestoreProxy{user}},
      {"name differs in letter case", connected, alive("QUILLMARTEN.EXE", 500), ours,
       RecoveryPlan::RestoreProxy{user}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_recovery(c.journal, c.process, c.current, 10808), c.expected) << c.what;
  }
}

NodeProbe probe(std::string name, std::optional<Duration> latency, std::optional<double> mbps = std::nullopt) {
  return NodeProbe{mbps, std::move(name), latency};
}

TEST(NodeChoice, PicksAndDetailTexts) {
  struct Case {
    const char* what;
    std::vector<NodeProbe> probes;
    std::optional<SpeedPick> en;
    std::optional<SpeedPick> fa;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"no latency anywhere", {probe("a", std::nullopt), probe("b", std::nullopt, 9.0)}, std::nullopt,
       std::nullopt},
      {"fastest among low latency",
       {probe("N1", 40ms, 12.0), probe("N2", 300ms, 55.5), probe("N3", 900ms)},
       SpeedPick{"N2", "N2: latency 300ms / throughput 55.5Mbps"},
       SpeedPick{"N2", "N2: تأخیر 300 میلیثانیه / سرعت 55.5Mbps"}},
      {"equal rates: first tested wins, one decimal, whole milliseconds",
       {probe("a", 250ms + 900us, 12.34), probe("b", 10ms, 12.34)},
       SpeedPick{"a", "a: latency 250ms / throughput 12.3Mbps"}, std::nullopt},
      {"exactly 800 ms is low latency; a faster node 1 ns above is not",
       {probe("edge", 800ms, 1.0), probe("over", 800ms + 1ns, 99.0)},
       SpeedPick{"edge", "edge: latency 800ms / throughput 1.0Mbps"}, std::nullopt},
      {"candidates without throughput fall back to the lowest latency of all",
       {probe("slow", 700ms), probe("quick", 30ms), probe("also", 30ms)},
       SpeedPick{"quick", "quick: Latency fallback (throughput test failed)"},
       SpeedPick{"quick", "quick: بازگشت به تأخیر (تست سرعت ناموفق بود)"}},
      {"a non-finite rate is no rate",
       {probe("inf", 100ms, std::numeric_limits<double>::infinity()), probe("b", 50ms)},
       SpeedPick{"b", "b: Latency fallback (throughput test failed)"}, std::nullopt},
      {"only slow nodes",
       {probe("x", 2s, 90.0), probe("y", 900ms), probe("z", std::nullopt)},
       SpeedPick{"y", "y: Latency fallback (no low-latency node)"},
       SpeedPick{"y", "y: بازگشت به تأخیر (نود کمتأخیر وجود ندارد)"}},
  };
  for (const auto& c : cases) {
    set_language(Language::English);
    EXPECT_EQ(choose_node(c.probes), c.en) << c.what;
    if (c.fa) {
      set_language(Language::Persian);
      EXPECT_EQ(choose_node(c.probes), c.fa) << c.what;
    }
  }
  set_language(Language::English);
}

TEST(NodeChoice, RankingOrder) {
  const auto result = [](std::string name, std::optional<std::uint64_t> ms, std::optional<double> mbps) {
    return SpeedResult{ms, mbps, std::move(name), !ms && !mbps};
  };
  std::vector<SpeedResult> results = {
      result("timed-out-1", std::nullopt, std::nullopt), result("N3", 900, std::nullopt),
      result("N2", 300, 55.5),  result("same-ms-slow", 40, 1.0),
      result("N1", 40, 12.0),   result("timed-out-2", std::nullopt, std::nullopt),
      result("no-latency-rate", std::nullopt, 5.0),
  };
  rank_results(results);
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"N1", "same-ms-slow", "N2", "N3", "no-latency-rate",
                                             "timed-out-1", "timed-out-2"}));
}

}  // namespace
}  // namespace qm
