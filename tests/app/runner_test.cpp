// The runner carries out what the update asks for, against the engine's real channels with a
// fake engine at their end: commands offered without waiting (a refusal comes back as the
// notice), the language made process-wide and saved, the exit timer; and boot and the event
// stream that feed it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runner.hpp"
#include "core/engine/engine.hpp"
#include "support/env_override.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using M = Message;
using Closes = std::vector<Effect::CloseWindow>;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_language(Language::English); }
  void TearDown() override { set_language(Language::English); }

  // A runner on `io`; with an engine, its command channel ends in `commands`.
  Runner start(bool with_engine, std::chrono::steady_clock::duration exit_wait = kExitWait) {
    StartEngine start_engine = [&](asio::any_io_executor executor) -> std::optional<EngineHandle> {
      if (!with_engine) return std::nullopt;
      auto [tx, rx] = make_mpsc<Command>(executor, kCommandCapacity);
      auto [etx, erx] = make_broadcast<Event>(executor, kEventCapacity);
      commands.emplace(std::move(rx));
      return EngineHandle{std::move(tx), std::move(etx), std::move(erx)};
    };
    return Runner(start_engine, io.get_executor(), [this](Message m) { delivered.push_back(std::move(m)); },
                  exit_wait);
  }
  std::vector<Command> sent() {
    std::vector<Command> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  test::TempFolder data;
  test::EnvOverride local_app_data{"LOCALAPPDATA", data.path().c_str()};
  asio::io_context io;
  std::optional<MpscReceiver<Command>> commands;
  std::vector<Message> delivered;
};

TEST_F(RunnerTest, SendsWithoutWaitingAndARefusalBecomesTheNotice) {
  Runner runner = start(true);
  runner.dispatch(M::ConnectNode{"n1"});
  EXPECT_THAT(sent(), ElementsAre(Command::ConnectNode{"n1"}));
  EXPECT_EQ(runner.app().notice, std::nullopt);

  // Full: the 65th waiting command is refused and not queued.
  for (int i = 0; i < 64; ++i) runner.dispatch(M::RefreshPressed{});
  EXPECT_EQ(runner.app().notice, std::nullopt);
  runner.dispatch(M::DisconnectPressed{});
  EXPECT_EQ(runner.app().notice, "Too many operations; try again shortly");
  EXPECT_EQ(sent().size(), 64u);

  // Closed: the checkbox changes, the engine does not; the text is in the language of now.
  commands.reset();
  set_language(Language::Persian);
  runner.dispatch(M::AutoSelectToggled{false});
  EXPECT_FALSE(runner.app().auto_select);
  EXPECT_EQ(runner.app().notice, "موتور کلاینت متوقف شد؛ برنامه را دوباره اجرا کنید");
}

TEST_F(RunnerTest, WithoutAnEngineEverySendSaysSoAndTheSelectionStays) {
  Runner runner = start(false);
  EXPECT_FALSE(runner.app().show_dashboard);
  runner.dispatch(M::SiteChanged{"https://p.example"});
  EXPECT_EQ(runner.app().notice, std::nullopt);
  runner.dispatch(M::ConnectNode{"n2"});
  EXPECT_EQ(runner.app().selected_node, "n2");
  EXPECT_EQ(runner.app().notice, "Client network module failed to initialize; cannot operate");
}

TEST_F(RunnerTest, LanguageIsSetAtOnceAndSaved) {
  Runner runner = start(true);
  runner.dispatch(M::LanguageChosen{Language::Persian});
  EXPECT_EQ(runner.app().language, Language::Persian);
  EXPECT_EQ(current_language(), Language::Persian);
  EXPECT_EQ(test::read_bytes(data / "quillmarten" / "language.txt"), "fa");
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(RunnerTest, ExitClosesWhenTheEngineStops) {
  Runner runner = start(true);
  EXPECT_THAT(runner.dispatch(M::WindowCloseRequested{7}), IsEmpty());
  EXPECT_THAT(sent(), ElementsAre(Command::Shutdown{}));
  EXPECT_EQ(runner.dispatch(M::Engine{Event::EngineStopped{}}), (Closes{{7}}));
  EXPECT_FALSE(runner.app().shutting_down);
}

TEST_F(RunnerTest, WithoutAnEngineTheTimerEndsTheExit) {
  Runner alone = start(false, 0s);
  EXPECT_THAT(alone.dispatch(M::ExitPressed{}), IsEmpty());
  EXPECT_EQ(alone.app().notice, "Client network module failed to initialize; cannot operate");
  io.run();
  ASSERT_THAT(delivered, ElementsAre(M::ExitTimerElapsed{}));
  EXPECT_EQ(alone.dispatch(delivered.front()), (Closes{{std::nullopt}}));
}

TEST(Boot, WithoutAnEngineTheWindowRunsAlone) {
  asio::io_context io;
  Booted booted = boot([](asio::any_io_executor) { return std::optional<EngineHandle>(); }, io.get_executor());
  EXPECT_EQ(booted.engine, nullptr);
  EXPECT_FALSE(booted.events.has_value());
  EXPECT_FALSE(booted.app.show_dashboard);
}

TEST(EventStream, DeliversInOrderSkipsWhatALagLostAndEndsWhenClosed) {
  test::Runtime rt(1);
  auto [tx, rx] = make_broadcast<Event>(rt.executor(), kEventCapacity);
  // 600 events before the stream reads any: the oldest 88 are gone.
  for (int i = 0; i < 600; ++i) tx.send(Event::Notice{std::to_string(i)});
  { auto gone = std::move(tx); }
  std::vector<std::string> seen;
  rt.run(event_stream(std::move(rx), [&](Message m) {
    seen.push_back(std::get<Event::Notice>(std::get<M::Engine>(m.value).event.value).text);
  }));
  ASSERT_EQ(seen.size(), 512u);
  EXPECT_EQ(seen.front(), "88");
  EXPECT_EQ(seen.back(), "599");
}

}  // namespace
}  // namespace qm::app
