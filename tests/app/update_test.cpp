// The update and event rules, the send failures and the orderly exit, with a fake engine
// channel in place of the engine.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/boot.hpp"
#include "core/engine/engine.hpp"
#include "support/env_override.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace qm::app {
namespace {

using ::testing::ElementsAre;
using M = Message;

// The engine's side of the channels: what the window sent, and a way to close them.
struct FakeEngine {
  explicit FakeEngine(asio::any_io_executor executor) {
    auto [tx, rx] = make_mpsc<Command>(executor, kCommandCapacity);
    auto [etx, erx] = make_broadcast<Event>(executor, kEventCapacity);
    commands.emplace(std::move(rx));
    link = std::make_shared<EngineLink>(EngineLink{std::move(tx), std::move(etx)});
  }
  std::vector<Command> sent() {
    std::vector<Command> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // The engine task has ended: its receiver is gone.
  void stop() { commands.reset(); }

  std::optional<MpscReceiver<Command>> commands;
  std::shared_ptr<EngineLink> link;
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
  }
  void TearDown() override {
    set_language(Language::English);
  }

  test::TempFolder data;
  test::EnvOverride local_app_data{"LOCALAPPDATA", data.path().c_str()};
  asio::io_context io;
  FakeEngine engine{io.get_executor()};
  App app{engine.link};
};

TEST_F(Update, SignInSendsOnlyACompleteForm) {
  app.update(M::SiteChanged{" https://p.example/ "});
  app.update(M::EmailChanged{"me@x.io"});
  app.update(M::SignInPressed{});
  EXPECT_EQ(app.sign_in_error, "Enter the site address, email, and password");
  EXPECT_TRUE(engine.sent().empty());

  app.update(M::PasswordChanged{"pw"});
  app.update(M::RememberToggled{true});
  EXPECT_EQ(app.update(M::SignInPressed{}), std::nullopt);
  EXPECT_EQ(app.sign_in_error, std::nullopt);
  EXPECT_THAT(engine.sent(), ElementsAre(Command::SignIn{"https://p.example", "me@x.io", "pw", true}));
  // The failure text quotes the site as it was typed.
  app.on_event(Event::SignInFailed{SignInError::unreachable()});
  EXPECT_EQ(app.sign_in_error, "Cannot connect to the panel ( https://p.example/ ); check the address and network");
}

TEST_F(Update, EachActionSendsItsCommand) {
  struct Case {
    Message message;
    Command command;
  };
  SettingsPatch select, reconnect;
  select.auto_select = false;
  reconnect.auto_reconnect = false;
  const Case cases[] = {
      {M::SpeedTestPressed{}, Command::RequestSpeedTest{}},
      {M::SpeedTestConfirmed{}, Command::Connect{std::nullopt}},
      {M::CancelSpeedTestPressed{}, Command::CancelSpeedTest{}},
      {M::DisconnectPressed{}, Command::Disconnect{}},
      {M::RefreshPressed{}, Command::RefreshSubscription{}},
      {M::ConnectNode{"n1"}, Command::ConnectNode{"n1"}},
      {M::AutoSelectToggled{false}, Command::UpdateSettings{select}},
      {M::AutoReconnectToggled{false}, Command::UpdateSettings{reconnect}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app.update(c.message), std::nullopt);
    EXPECT_THAT(engine.sent(), ElementsAre(c.command));
  }
  EXPECT_FALSE(app.auto_select);
  EXPECT_FALSE(app.auto_reconnect);
  EXPECT_EQ(app.selected_node, "n1");
}

TEST_F(Update, FormsThatAreIncompleteSendNothing) {
  app.update(M::ImportSiteChanged{"https://p.example"});
  app.update(M::ImportPressed{});
  EXPECT_EQ(app.notice, std::nullopt);
  app.update(M::ImportLinkChanged{" Ab12 "});
  app.update(M::ImportPressed{});
  EXPECT_THAT(engine.sent(), ElementsAre(Command::ImportSubscription{"https://p.example", "Ab12"}));

  app.update(M::ImportShareLinkPressed{});
  EXPECT_EQ(app.notice, "Paste a vless:// share link");
  app.update(M::ShareLinkChanged{"vless://x"});
  app.update(M::ImportShareLinkPressed{});
  EXPECT_THAT(engine.sent(), ElementsAre(Command::ImportShareLink{"vless://x"}));
  // A successful send leaves the older notice alone.
  EXPECT_EQ(app.notice, "Paste a vless:// share link");
}

TEST_F(Update, SettingsAreCheckedBeforeTheyAreSent) {
  app.update(M::PeriodChanged{"25"});
  app.update(M::ApplySettingsPressed{});
  EXPECT_EQ(app.settings_error, "Update period must be between 1 and 24 hours");
  EXPECT_TRUE(engine.sent().empty());
  app.update(M::PeriodChanged{"12"});
  app.update(M::PortChanged{""});
  app.update(M::ApplySettingsPressed{});
  EXPECT_EQ(app.settings_error, std::nullopt);
  SettingsPatch patch;
  patch.update_period = std::chrono::hours(12);
  EXPECT_THAT(engine.sent(), ElementsAre(Command::UpdateSettings{patch}));
}

TEST_F(Update, SendFailuresBecomeTheNotice) {
  // No engine: the form still works, the selection is still kept.
  App alone(nullptr);
  alone.update(M::ConnectNode{"n2"});
  EXPECT_EQ(alone.selected_node, "n2");
  EXPECT_EQ(alone.notice, "Client network module failed to initialize; cannot operate");

  // Full: the 65th waiting command is refused and not queued.
  for (int i = 0; i < 64; ++i) app.update(M::RefreshPressed{});
  EXPECT_EQ(app.notice, std::nullopt);
  app.update(M::DisconnectPressed{});
  EXPECT_EQ(app.notice, "Too many operations; try again shortly");
  EXPECT_EQ(engine.sent().size(), 64u);

  // Closed: the checkbox changes, the engine does not.
  engine.stop();
  set_language(Language::Persian);
  app.update(M::AutoSelectToggled{false});
  EXPECT_FALSE(app.auto_select);
  EXPECT_EQ(app.notice, "موتور کلاینت متوقف شد؛ برنامه را دوباره اجرا کنید");
}

TEST_F(Update, SignInAgainReturnsToTheFormWithoutTheEngine) {
  app.on_event(Event::Status{{std::nullopt, false, EngineState::Ready}});
  EXPECT_TRUE(app.show_dashboard);
  app.update(M::PasswordChanged{"pw"});
  app.sign_in_error = "old";
  app.update(M::SignInAgain{});
  EXPECT_FALSE(app.show_dashboard);
  EXPECT_EQ(app.password, "");
  EXPECT_EQ(app.sign_in_error, std::nullopt);
  EXPECT_TRUE(engine.sent().empty());
  app.on_event(Event::Status{{std::nullopt, false, EngineState::Ready}});
  EXPECT_TRUE(app.show_dashboard);
}

TEST_F(Update, LanguageSwitchesAtOnceAndIsSaved) {
  app.notice = "Settings updated";
  app.update(M::LanguageChosen{Language::Persian});
  EXPECT_EQ(app.language, Language::Persian);
  EXPECT_EQ(current_language(), Language::Persian);
  EXPECT_EQ(test::read_bytes(data / "quillmarten" / "language.txt"), "fa");
  // A stored text keeps the language it was built in.
  EXPECT_EQ(app.notice, "Settings updated");
  EXPECT_TRUE(engine.sent().empty());
}

TEST_F(Update, EventRules) {
  app.on_event(Event::SubscriptionLinkMissing{});
  EXPECT_TRUE(app.show_dashboard);
  app.on_event(Event::SubscriptionUpdated{SubscriptionUsage{1, 2, 3, 4}, {}});
  EXPECT_EQ(app.usage, (SubscriptionUsage{1, 2, 3, 4}));
  app.on_event(Event::AutoUpdateStopped{});
  app.on_event(Event::SubscriptionFailed{SubscriptionErrorKind::RateLimited});
  EXPECT_TRUE(app.auto_update_stopped);
  EXPECT_FALSE(app.subscription_invalid);
  EXPECT_EQ(app.subscription_error, "Too many requests; retrying automatically after a delay");
  app.on_event(Event::SubscriptionFailed{SubscriptionErrorKind::TokenInvalid});
  EXPECT_TRUE(app.subscription_invalid);
  // Without usage the older counters go; a success clears the failure marks.
  app.on_event(Event::SubscriptionUpdated{std::nullopt, {}});
  EXPECT_EQ(app.usage, std::nullopt);
  EXPECT_EQ(app.subscription_error, std::nullopt);
  EXPECT_FALSE(app.subscription_invalid);
  EXPECT_FALSE(app.auto_update_stopped);

  app.on_event(Event::SpeedTestPrompt{"uses traffic"});
  SpeedReport running;
  running.total = 2;
  app.on_event(Event::SpeedReport{running});
  EXPECT_EQ(app.speed_prompt, "uses traffic");
  SpeedReport done = running;
  done.finished = true;
  app.on_event(Event::SpeedReport{done});
  EXPECT_EQ(app.speed_prompt, std::nullopt);
  EXPECT_EQ(app.speed_report, done);

  app.on_event(Event::Status{{"n1", true, EngineState::Connected}});
  EXPECT_EQ(app.connected_node, "n1");
  EXPECT_TRUE(app.manual);
  app.on_event(Event::Status{{"n1", true, EngineState::Connecting}});
  EXPECT_EQ(app.connected_node, std::nullopt);
  EXPECT_FALSE(app.manual);
  app.on_event(Event::Status{{std::nullopt, false, EngineState::NotConfigured}});
  EXPECT_FALSE(app.show_dashboard);

  app.on_event(Event::ConnectFailed{ConnectFailure::HandshakeFailed});
  EXPECT_EQ(app.notice, "Handshake failed");
  app.on_event(Event::Notice{"متصل شد: n1"});
  EXPECT_EQ(app.notice, "متصل شد: n1");
  app.on_event(Event::NodeList{{Node{"n1", std::nullopt, false, NodeStatus::IncompleteConfig}}});
  EXPECT_EQ(app.nodes.size(), 1u);
}

TEST_F(Update, ExitClosesOnEngineStoppedOrOnTheTimer) {
  // Exit button, the engine answers: the most recent window closes, the flag goes after.
  EXPECT_EQ(app.update(M::ExitPressed{}), WindowTask{WindowTask::ExitTimer{}});
  EXPECT_THAT(engine.sent(), ElementsAre(Command::Shutdown{}));
  EXPECT_TRUE(app.shutting_down);
  EXPECT_EQ(app.update(M::Engine{Event::EngineStopped{}}), WindowTask{WindowTask::CloseLatestWindow{}});
  EXPECT_FALSE(app.shutting_down);
  // The timer that follows finds nothing pending.
  EXPECT_EQ(app.update(M::ExitTimerElapsed{}), std::nullopt);
  EXPECT_EQ(app.update(M::Engine{Event::EngineStopped{}}), std::nullopt);

  // Close button twice: a second shutdown and timer; the timer closes that window.
  EXPECT_EQ(app.update(M::WindowCloseRequested{7}), WindowTask{WindowTask::ExitTimer{}});
  EXPECT_EQ(app.update(M::WindowCloseRequested{7}), WindowTask{WindowTask::ExitTimer{}});
  EXPECT_THAT(engine.sent(), ElementsAre(Command::Shutdown{}, Command::Shutdown{}));
  EXPECT_EQ(app.update(M::ExitTimerElapsed{}), WindowTask{WindowTask::CloseWindow{7}});

  // No engine: the notice says so and the timer still closes the window.
  App alone(nullptr);
  EXPECT_EQ(alone.update(M::ExitPressed{}), WindowTask{WindowTask::ExitTimer{}});
  EXPECT_EQ(alone.notice, "Client network module failed to initialize; cannot operate");
  EXPECT_EQ(alone.update(M::ExitTimerElapsed{}), WindowTask{WindowTask::CloseLatestWindow{}});
}

TEST(Boot, WithoutAnEngineTheWindowRunsAlone) {
  asio::io_context io;
  Booted booted = boot([](asio::any_io_executor) { return std::optional<EngineHandle>(); }, io.get_executor());
  EXPECT_EQ(booted.app.engine, nullptr);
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
