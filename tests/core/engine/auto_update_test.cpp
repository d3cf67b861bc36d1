#include "core/engine/auto_update.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/fake_ports.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using Kind = SubscriptionErrorKind;

TEST(ClassifyFetchError, CodeInBodyThenStatus) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    Kind kind;
  };
  const Case cases[] = {
      {403, R"({"error": "token_invalid"})", Kind::TokenInvalid},
      {200, R"({"error": "rate_limited"})", Kind::RateLimited},
      {500, R"({"error": "host_mismatch"})", Kind::HostMismatch},
      {404, R"({"error": "subtype_retired"})", Kind::SubtypeRetired},
      {500, R"({"error": "teapot"})", Kind::Unreachable},
      {403, R"({"error": "Token_Invalid"})", Kind::HostMismatch},
      {403, R"({"error": 1})", Kind::HostMismatch},
      {410, "gone", Kind::SubtypeRetired},
      {429, "", Kind::RateLimited},
      {429, R"(["rate_limited"])", Kind::RateLimited},
      {502, "<html>", Kind::Unreachable},
      {404, "", Kind::Unreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_fetch_error(c.status, c.body), c.kind) << c.status << c.body;
}

TEST(ParseSubscriptionUserinfo, Table) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<SubscriptionUsage> usage;
  };
  const Case cases[] = {
      {"upload=1; download=2; total=3; expire=4", SubscriptionUsage{1, 2, 3, 4}},
      {" total = +10 ", SubscriptionUsage{0, 0, 10, std::nullopt}},
      {"total=1;total=2;junk;=5;x=1", SubscriptionUsage{0, 0, 2, std::nullopt}},
      {"upload=18446744073709551615", SubscriptionUsage{18446744073709551615u, 0, 0, std::nullopt}},
      {"upload=18446744073709551616", std::nullopt},
      {"Upload=1", std::nullopt},
      {"upload=-1", std::nullopt},
      {"upload=+", std::nullopt},
      {"upload=", std::nullopt},
      {"upload=1x", std::nullopt},
      {"upload=1 2", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_subscription_userinfo(c.header), c.usage) << c.header.value_or("(none)");
  }
}

TEST(RetryState, BackOffDoublesToAnHourAndHardFailuresStop) {
  RetryState limited;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 9; ++i) {
    const auto decision = limited.on_failure(Kind::RateLimited);
    ASSERT_EQ(decision.kind, RetryDecision::Kind::RetryAfter);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(decision.delay).count());
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_FALSE(limited.stopped);

  for (const Kind hard : {Kind::Unreachable, Kind::HostMismatch, Kind::SubtypeRetired}) {
    RetryState state;
    EXPECT_EQ(state.on_failure(hard), RetryDecision::retry_after(60s));
    EXPECT_EQ(state.on_failure(hard), RetryDecision::retry_after(120s));
    EXPECT_EQ(state.on_failure(hard), RetryDecision::stop());
    EXPECT_TRUE(state.stopped);
  }

  // A rate limit between hard failures keeps the hard count but lengthens the back-off.
  RetryState mixed;
  mixed.on_failure(Kind::Unreachable);
  EXPECT_EQ(mixed.on_failure(Kind::RateLimited), RetryDecision::retry_after(120s));
  EXPECT_EQ(mixed.on_failure(Kind::Unreachable), RetryDecision::retry_after(240s));
  EXPECT_EQ(mixed.on_failure(Kind::Unreachable), RetryDecision::stop());

  RetryState invalid{5, 1, false};
  EXPECT_EQ(invalid.on_failure(Kind::TokenInvalid), RetryDecision::stop_invalid());
  EXPECT_EQ(invalid, (RetryState{5, 1, true}));

  RetryState full{UINT32_MAX, 0, false};
  EXPECT_EQ(full.on_failure(Kind::RateLimited), RetryDecision::retry_after(3600s));
  EXPECT_EQ(full.failures, UINT32_MAX);
}

TEST(NextDueDelay, SoonestCandidateAhead) {
  const Instant t0{};
  struct Case {
    bool stopped;
    Duration now;
    std::optional<Duration> last_fetch;
    std::optional<Duration> retry_at;
    Duration expected;
  };
  const Duration period = 6h;
  const Case cases[] = {
      {false, 0s, std::nullopt, std::nullopt, 60s},
      {false, 59s, std::nullopt, std::nullopt, 1s},
      {false, 60s, std::nullopt, std::nullopt, 0s},
      {false, 10s, std::nullopt, 30s, 20s},
      {false, 100s, 90s, 160s, 60s},
      {false, 100s, 90s, 50s, period - 10s},
      {false, 7h, 0s, 50s, 0s},
      {true, 0s, std::nullopt, 30s, 3600s},
  };
  for (const auto& c : cases) {
    const auto at = [&](std::optional<Duration> d) -> std::optional<Instant> {
      if (!d) return std::nullopt;
      return t0 + *d;
    };
    EXPECT_EQ(next_due_delay(c.stopped, t0, t0 + c.now, at(c.last_fetch), period, at(c.retry_at)),
              c.expected)
        << c.now.count();
  }
}

// ---- The task on a manual clock ----
// One thread drives a private io_context: after every step the task has run until it waits
// again, so each check sees a settled state.

constexpr std::string_view kUrl = "https://p.example/sub/Ab12";
constexpr std::string_view kDoc = R"({"version": 1, "nodes": []})";

struct Failed {
  Kind kind;
  std::optional<Duration> retry_in;
  bool stopped;
  bool invalid;
  bool operator==(const Failed&) const = default;
};
using Report = std::variant<TaskResult::SubscriptionFetched, Failed>;

struct AutoUpdate : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::FakeHttp> http = std::make_shared<test::FakeHttp>();
  SharedSettings settings = std::make_shared<Guarded<EngineSettings>>(EngineSettings{});
  SharedUrl url = std::make_shared<Guarded<std::optional<std::string>>>(std::string(kUrl));
  std::shared_ptr<Notification> refresh = std::make_shared<Notification>(io.get_executor());
  std::shared_ptr<Notification> shutdown = std::make_shared<Notification>(io.get_executor());
  SharedFlag requested = std::make_shared<std::atomic<bool>>(false);
  std::optional<MpscReceiver<TaskResult>> results;
  bool ended = false;

  void start() {
    auto [tx, rx] = make_mpsc<TaskResult>(io.get_executor(), kUnbounded);
    results.emplace(std::move(rx));
    asio::co_spawn(io,
                   auto_update_task({http, clock, settings, url, refresh, shutdown, requested,
                                     std::move(tx)}),
                   [this](std::exception_ptr) { ended = true; });
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(Duration by) {
    clock->advance(by);
    settle();
  }
  void manual_refresh() {
    requested->store(true);
    refresh->notify_one();
    settle();
  }
  // What the task sleeps for now; none when it waits for a notification alone.
  std::optional<Duration> sleeping_for() const {
    const auto pending = clock->pending();
    if (pending.empty()) return std::nullopt;
    EXPECT_EQ(pending.size(), 1u);
    return pending.front();
  }
  std::vector<Report> reports() {
    std::vector<Report> out;
    while (auto r = results->try_recv()) {
      if (auto* ok = std::get_if<TaskResult::SubscriptionFetched>(&r->value)) {
        out.emplace_back(std::move(*ok));
      } else if (auto* f = std::get_if<TaskResult::SubscriptionFetchFailed>(&r->value)) {
        out.emplace_back(Failed{f->kind, f->retry_in, f->stopped, f->invalid});
      }
    }
    return out;
  }
  Failed single_failure() {
    auto got = reports();
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1 || !std::holds_alternative<Failed>(got[0])) return {};
    return std::get<Failed>(got[0]);
  }

  ~AutoUpdate() override {
    shutdown->notify_one();
    settle();
    EXPECT_TRUE(ended);
  }
};

TEST_F(AutoUpdate, NoAutomaticFetchInTheFirstMinute) {
  start();
  EXPECT_EQ(sleeping_for(), 60s);
  advance(59s);
  EXPECT_EQ(http->count(), 0u);
  http->push(FakeHttp::response(200, kDoc, {{"Subscription-Userinfo", "upload=1; total=9"}}));
  advance(1s);
  ASSERT_EQ(http->count(), 1u);
  const auto sent = http->requests()[0];
  EXPECT_EQ(sent.method, HttpMethod::Get);
  EXPECT_EQ(sent.url, kUrl);
  EXPECT_TRUE(sent.headers.empty());

  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  const auto& fetched = std::get<TaskResult::SubscriptionFetched>(got[0]);
  EXPECT_EQ(fetched.usage, (SubscriptionUsage{1, 0, 9, std::nullopt}));
  EXPECT_EQ(fetched.doc.version, 1u);
  // Next one a whole period after the success.
  EXPECT_EQ(sleeping_for(), 6h);
  advance(6h - 1s);
  EXPECT_EQ(http->count(), 1u);
  advance(1s);
  EXPECT_EQ(http->count(), 2u);
}

TEST_F(AutoUpdate, ManualRefreshIsNotHeldBack) {
  start();
  advance(10s);
  http->push(FakeHttp::response(200, kDoc));
  manual_refresh();
  EXPECT_EQ(http->count(), 1u);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_FALSE(requested->load());
}

TEST_F(AutoUpdate, ThreeUnreachableFetchesBackOffThenStop) {
  start();
  advance(60s);  // no reply scripted: the call fails
  EXPECT_EQ(single_failure(), (Failed{Kind::Unreachable, 60s, false, false}));
  EXPECT_EQ(sleeping_for(), 60s);
  advance(60s);
  EXPECT_EQ(single_failure(), (Failed{Kind::Unreachable, 120s, false, false}));
  EXPECT_EQ(sleeping_for(), 120s);
  advance(120s);
  EXPECT_EQ(single_failure(), (Failed{Kind::Unreachable, std::nullopt, true, false}));

  // Stopped: it wakes every hour but does not fetch.
  for (int hour = 0; hour < 3; ++hour) {
    EXPECT_EQ(sleeping_for(), 3600s);
    advance(3600s);
  }
  EXPECT_EQ(http->count(), 3u);

  // A manual refresh starts it again with fresh counters.
  manual_refresh();
  EXPECT_EQ(http->count(), 4u);
  EXPECT_EQ(single_failure(), (Failed{Kind::Unreachable, 60s, false, false}));
}

TEST_F(AutoUpdate, BadDocumentCountsAsUnreachable) {
  start();
  http->push(FakeHttp::response(200, R"({"version": 1})"));
  advance(60s);
  EXPECT_EQ(single_failure(), (Failed{Kind::Unreachable, 60s, false, false}));
}

TEST_F(AutoUpdate, RateLimitNeverStopsAndCapsAtAnHour) {
  start();
  Duration wait = 60s;
  std::vector<std::int64_t> announced;
  for (int i = 0; i < 10; ++i) {
    http->push(FakeHttp::response(429, "slow down"));
    advance(wait);
    const Failed f = single_failure();
    ASSERT_EQ(f.kind, Kind::RateLimited);
    ASSERT_FALSE(f.stopped);
    ASSERT_TRUE(f.retry_in);
    announced.push_back(std::chrono::duration_cast<std::chrono::seconds>(*f.retry_in).count());
    EXPECT_EQ(sleeping_for(), *f.retry_in);
    wait = *f.retry_in;
  }
  EXPECT_EQ(announced,
            (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600}));
  EXPECT_EQ(http->count(), 10u);
}

TEST_F(AutoUpdate, InvalidTokenStopsAtOnce) {
  start();
  http->push(FakeHttp::response(403, R"({"error": "token_invalid"})"));
  advance(60s);
  EXPECT_EQ(single_failure(), (Failed{Kind::TokenInvalid, std::nullopt, true, true}));
  EXPECT_EQ(sleeping_for(), 3600s);
  advance(3600s);
  advance(3600s);
  EXPECT_EQ(http->count(), 1u);
}

TEST_F(AutoUpdate, ChangedPeriodRestartsAStoppedTask) {
  start();
  http->push(FakeHttp::response(403, R"({"error": "token_invalid"})"));
  advance(60s);
  ASSERT_TRUE(single_failure().stopped);

  settings->with([](EngineSettings& s) { s.update_period = 2h; });
  http->push(FakeHttp::response(200, kDoc));
  refresh->notify_one();  // a new period wakes the task without the manual flag
  settle();
  EXPECT_EQ(http->count(), 2u);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(sleeping_for(), 2h);
}

TEST_F(AutoUpdate, FailedManualRefreshAfterASuccessWaitsForThePeriod) {
  start();
  http->push(FakeHttp::response(200, kDoc));
  advance(60s);
  ASSERT_EQ(reports().size(), 1u);
  advance(10min);
  manual_refresh();  // unscripted: fails
  EXPECT_EQ(single_failure(), (Failed{Kind::Unreachable, 60s, false, false}));
  // The retry time comes first but the period since the success still rules.
  EXPECT_EQ(sleeping_for(), 60s);
  advance(60s);
  EXPECT_EQ(http->count(), 2u);
  EXPECT_EQ(sleeping_for(), 6h - 11min);
  advance(6h - 11min);
  EXPECT_EQ(http->count(), 3u);
}

TEST_F(AutoUpdate, RefreshAskedDuringAFetchIsNotLost) {
  start();
  http->push(FakeHttp::response(200, kDoc));
  http->push(FakeHttp::response(200, kDoc));
  bool asked = false;
  http->on_request([&] {
    if (asked) return;
    asked = true;
    requested->store(true);
    refresh->notify_one();
  });
  advance(60s);
  // The request raised during the first fetch makes the next turn a manual fetch at once.
  EXPECT_EQ(http->count(), 2u);
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_FALSE(requested->load());
}

TEST_F(AutoUpdate, WithoutALinkItWaitsForANotification) {
  url->set(std::nullopt);
  start();
  advance(60s);
  EXPECT_EQ(http->count(), 0u);
  // Nothing is due and nothing to fetch: no timer at all (a zero-delay loop would never let
  // the poll above return).
  EXPECT_EQ(sleeping_for(), std::nullopt);
  EXPECT_TRUE(reports().empty());

  url->set(std::string(kUrl));
  http->push(FakeHttp::response(200, kDoc));
  manual_refresh();
  EXPECT_EQ(http->count(), 1u);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(sleeping_for(), 6h);
}

// The process is about to end: a fetch in flight is given up at once, not waited for until
// the HTTP client's limit.
TEST_F(AutoUpdate, ShutdownAbandonsAFetchInFlight) {
  http->hang(std::string(kUrl));
  start();
  manual_refresh();
  ASSERT_EQ(http->hanging(), 1u);
  shutdown->notify_one();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(http->hanging(), 0u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(AutoUpdate, ShutdownEndsTheTaskWhileStopped) {
  start();
  http->push(FakeHttp::response(403, R"({"error": "token_invalid"})"));
  advance(60s);
  shutdown->notify_one();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock->sleeping(), 0u);
}

}  // namespace
}  // namespace qm
