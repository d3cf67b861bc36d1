// The headless engine against the fake panel: sign-in, the node list, share-link import,
// the panel's failures, what a panel or an input may send at most, the line protocol's own
// rules, and the program's own start and end.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine_harness.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/ended_process.hpp"

namespace qm::test {
namespace {

// Sends the engine one JSON command per line and checks the events it reports, while a fake panel
// plays the site. The panel must be set up before the command that makes the engine ask it. The
// waits must stand in the order the engine reports things, since a later wait for the same event
// expects the next one; events() in contrast gives the history so far.
class EnginePanel : public EngineHarness {};

TEST_F(EnginePanel, SignInFetchesTheSubscriptionAndListsItsNodes) {
  PanelNode alpha;
  alpha.name = "alpha";
  alpha.port = 443;
  alpha.uuid = "11111111-2222-3333-4444-555555555555";
  // Beta starts as a copy, so both nodes share port and uuid and differ in name and security
  // settings.
  PanelNode beta = alpha;
  beta.name = "beta";
  beta.security = "reality";
  beta.public_key = "Ef8Hz2LvnjD1bTqM0uCSgZ6d0OyX9P8xgH5lW6z3uBk";
  beta.short_id = "ab12";
  panel_.set_document(subscription_document({alpha, beta}));
  auto engine = start_engine();
  ASSERT_TRUE(engine->wait_for_state("not_configured")) << dump(*engine);
  sign_in(*engine);
  // The update is looked up in what has already arrived, so sign_in() must not return before the
  // subscription was fetched.
  const auto link = engine->events();
  auto updated = std::find_if(link.begin(), link.end(),
                              [](const Json& e) { return e.value("event", "") == "subscription_updated"; });
  ASSERT_NE(updated, link.end());
  // Four different numbers, so two swapped counters would show.
  EXPECT_EQ((*updated)["usage"], (Json{{"upload", 1}, {"download", 2}, {"total", 3}, {"expire", 4}}));
  auto list = engine->wait_for_event("node_list");
  ASSERT_TRUE(list) << dump(*engine);
  // Stops the test here on a wrong count, before the indexing below reads past the array.
  ASSERT_EQ((*list)["nodes"].size(), 2u);
  EXPECT_EQ((*list)["nodes"][0]["name"], "alpha");
  EXPECT_EQ((*list)["nodes"][1]["security"], "reality");
  EXPECT_TRUE(engine->wait_for_state("ready")) << dump(*engine);
  bool link_ready = false;
  // Searches the history instead of waiting, because the link may have come before the events
  // already waited for.
  for (const Json& e : engine->events()) {
    if (e.value("event", "") == "subscription_link_ready") {
      link_ready = true;
      EXPECT_EQ(e["url"], panel_.site() + "/sub/" + FakePanel::kToken);
    }
  }
  EXPECT_TRUE(link_ready);

  engine->send(R"({"command":"shutdown"})");
  EXPECT_TRUE(engine->wait_for_event("engine_stopped"));
  EXPECT_EQ(engine->wait_exit(), 0);
  // Checked after the exit, when no more events can follow: engine_stopped has to be the very last
  // line.
  EXPECT_EQ(engine->events().back()["event"], "engine_stopped");

  // The token was stored: the next start is signed in before anything is sent.
  if (!secrets_.ready()) GTEST_SKIP() << "no secret service here";
  auto again = start_engine();
  EXPECT_TRUE(again->wait_for_state("signed_in")) << dump(*again);
}

TEST_F(EnginePanel, AWrongPasswordIsThePanelsRejection) {
  auto engine = start_engine();
  // Site and e-mail are right, so the password alone causes the refusal.
  engine->send(Json{{"command", "sign_in"}, {"site", panel_.site()}, {"email", FakePanel::kEmail}, {"password", "nope"}});
  auto failed = engine->wait_for_event("sign_in_failed");
  ASSERT_TRUE(failed) << dump(*engine);
  EXPECT_EQ((*failed)["error"], "rejected");
  EXPECT_EQ((*failed)["message"], "wrong e-mail or password");
  engine->send(R"({"command":"query_status"})");
  EXPECT_TRUE(engine->wait_for_state("not_configured")) << dump(*engine);
}

TEST_F(EnginePanel, PanelFailuresAreReportedAndNothingSticks) {
  struct Case {
    const char* what;
    std::uint16_t status;  // 0: nothing listens at the address
  };
  // Both cases must end in the same "unreachable" error: a refused connection and a panel that
  // answers with status 500 are not told apart.
  for (const Case c : {Case{"unreachable", 0}, Case{"answering 500", 500}}) {
    SCOPED_TRACE(c.what);
    panel_.fail_with(c.status);
    // With status 0 the engine gets a loopback port without a listener, so the fake panel is never
    // asked.
    const std::string site = c.status ? panel_.site() : "https://127.0.0.1:" + std::to_string(free_loopback_port());
    auto engine = start_engine();
    engine->send(Json{{"command", "sign_in"}, {"site", site}, {"email", FakePanel::kEmail}, {"password", FakePanel::kPassword}});
    auto failed = engine->wait_for_event("sign_in_failed");
    ASSERT_TRUE(failed) << dump(*engine);
    EXPECT_EQ((*failed)["error"], "unreachable");

    // A pasted token whose fetch fails: the failure and its notice, and the engine still answers.
    engine->send(Json{{"command", "import_subscription"}, {"site", site}, {"link", FakePanel::kToken}});
    auto fetch = engine->wait_for_event("subscription_failed");
    ASSERT_TRUE(fetch) << dump(*engine);
    EXPECT_EQ((*fetch)["kind"], "unreachable");
    // The event carries its text per language, while the notice below carries one plain string.
    EXPECT_EQ((*fetch)["text"]["en"], "Site unreachable");
    auto kind_notice = engine->wait_for_event("notice");
    ASSERT_TRUE(kind_notice) << dump(*engine);
    EXPECT_EQ((*kind_notice)["text"], "Site unreachable");
    // The second notice follows the first: what failed, then when the engine tries again.
    auto retry_notice = engine->wait_for_event("notice");
    ASSERT_TRUE(retry_notice) << dump(*engine);
    EXPECT_EQ((*retry_notice)["text"], "Retrying automatically in 60s");
    engine->send(R"({"command":"query_status"})");
    // An imported token is enough for "ready", even though its fetch failed.
    EXPECT_TRUE(engine->wait_for_state("ready")) << dump(*engine);
    engine->send(R"({"command":"shutdown"})");
    EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
    EXPECT_EQ(engine->wait_exit(), 0);
  }
}

// The engine stops while its auto-update fetch still waits for a panel that never answers:
// the program still ends, normally, once the request's own limit has passed.
TEST_F(EnginePanel, StoppingWithAFetchInFlightStillEnds) {
  panel_.hang_subscription(true);
  auto engine = start_engine();
  engine->send(Json{{"command", "import_subscription"}, {"site", panel_.site()}, {"link", FakePanel::kToken}});
  // Ready comes while the panel is still holding back its answer, so this state does not wait for
  // the fetch.
  ASSERT_TRUE(engine->wait_for_state("ready")) << dump(*engine);
  while (panel_.fetches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent once the panel has counted a fetch; sooner, the shutdown could come before the request
  // and test nothing.
  engine->send(R"({"command":"shutdown"})");
  EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0) << dump(*engine);
}

TEST_F(EnginePanel, BadLinesAreSkippedWithOneErrorLineEach) {
  auto engine = start_engine();
  engine->send("not json");
  engine->send(R"({"command":"connect","nod":"x"})");
  engine->send(R"({"command":"query_status"})");
  // Takes the state reported at the start, so that the next wait has to find a second one.
  ASSERT_TRUE(engine->wait_for_state("not_configured"));
  ASSERT_TRUE(engine->wait_for_state("not_configured")) << dump(*engine);  // the answer to query_status
  engine->close_input();  // the end of the input stops the engine
  EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0);
  const std::string errors = engine->error_output();
  // Two bad lines give two line ends; any other output on the error stream would also break this
  // count.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("not valid JSON"), std::string::npos) << errors;
  EXPECT_NE(errors.find("unknown member \"nod\""), std::string::npos) << errors;
}

// A document of a million entries (a few megabytes) is read up to the bound: the node list
// holds the first thousand, the user is told how many were listed, and the engine answers.
TEST_F(EnginePanel, AMillionEntryDocumentIsCutToTheBoundWithANotice) {
  std::string document = R"({"version":1,"nodes":[)";
  for (int i = 0; i < 1'000'000; ++i) document += i == 0 ? "{}" : ",{}";
  document += "]}";
  panel_.set_document(std::move(document));
  auto engine = start_engine();
  engine->send(Json{{"command", "import_subscription"}, {"site", panel_.site()}, {"link", FakePanel::kToken}});
  auto updated = engine->wait_for_event("subscription_updated");
  ASSERT_TRUE(updated) << dump(*engine);
  EXPECT_EQ((*updated)["nodes"].size(), 1000u);
  auto list = engine->wait_for_event("node_list");
  ASSERT_TRUE(list) << dump(*engine);
  EXPECT_EQ((*list)["nodes"].size(), 1000u);
  auto cut = engine->wait_for_event("notice");
  ASSERT_TRUE(cut) << dump(*engine);
  EXPECT_EQ((*cut)["text"], "The subscription lists 1000000 nodes; only the first 1000 are kept");
  engine->send(R"({"command":"query_status"})");
  EXPECT_TRUE(engine->wait_for_state("ready")) << dump(*engine);
  engine->send(R"({"command":"shutdown"})");
  EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0);
}

// A line longer than any command is refused with one error line once it passes the bound,
// the rest of it is skipped, and the lines after it are read: also when the input ends in
// the middle of such a line.
TEST_F(EnginePanel, AnOverlongLineIsSkippedAndTheNextOneRead) {
  auto engine = start_engine();
  ASSERT_TRUE(engine->wait_for_state("not_configured")) << dump(*engine);
  const std::string overlong(3 << 20, 'x');
  engine->send(overlong);
  engine->send(R"({"command":"query_status"})");
  EXPECT_TRUE(engine->wait_for_state("not_configured")) << dump(*engine);
  engine->send_raw(std::string_view(overlong).substr(0, 2 << 20));  // and no line end
  engine->close_input();
  EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0);
  const std::string errors = engine->error_output();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("line skipped: longer than 1048576 bytes"), std::string::npos) << errors;
}

// What a run that was killed left half-written in the data folder is gone by the time the
// next start reports its first status; a file of a process still running stays.
TEST_F(EnginePanel, LeftoversOfEndedRunsAreRemovedAtStart) {
  std::filesystem::create_directories(data_folder());
  const std::uint32_t gone = ended_process_id();
  ASSERT_FALSE(platform::process_running(gone));
  const auto journal_left = platform::temp_file_path(journal_file(), gone);
  const auto settings_left = platform::temp_file_path(data_folder() / "internet_settings.json", gone);
  const auto running = platform::temp_file_path(journal_file(), platform::current_process_id());
  for (const auto& path : {journal_left, settings_left, running}) write_bytes(path, "{");
  auto engine = start_engine();
  ASSERT_TRUE(engine->wait_for_state("not_configured")) << dump(*engine);
  EXPECT_FALSE(std::filesystem::exists(journal_left));
  EXPECT_FALSE(std::filesystem::exists(settings_left));
  EXPECT_TRUE(std::filesystem::exists(running));
}

// Starts that end at once, many side by side while other threads keep every core busy: the
// input's end before the engine has even started, or a shutdown with the input still open.
// Each ends with engine_stopped and exit code 0: the input's reader never outlives the run
// time it hands commands to. (Before it was joined, a start now and then ended by SIGSEGV on
// a loaded machine, the reader still inside a send as the run time went; too rarely for this
// loop to be sure of catching it, which the input's own suite does instead.)
TEST_F(EnginePanel, EveryStartThatEndsAtOnceExitsCleanly) {
  constexpr int kRounds = 20;
  constexpr int kSideBySide = 10;
  std::atomic<bool> loaded{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i) {
    load.emplace_back([&] {
      while (loaded.load(std::memory_order_relaxed)) {
      }
    });
  }
  const EngineLaunch launch = engine_launch();
  int clean = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<EngineProcess>> engines;
    for (int i = 0; i < kSideBySide; ++i) {
      engines.push_back(std::make_unique<EngineProcess>(launch));
      if (i % 2 == 0) {
        engines.back()->close_input();
      } else {
        engines.back()->send(R"({"command":"shutdown"})");
      }
    }
    for (auto& engine : engines) {
      const auto code = engine->wait_exit();
      EXPECT_EQ(code, 0) << dump(*engine);
      const auto events = engine->events();
      EXPECT_TRUE(!events.empty() && events.back()["event"] == "engine_stopped") << dump(*engine);
      clean += code == 0;
    }
  }
  loaded = false;
  for (auto& thread : load) thread.join();
  EXPECT_EQ(clean, kRounds * kSideBySide);
}

}  // namespace
}  // namespace qm::test
