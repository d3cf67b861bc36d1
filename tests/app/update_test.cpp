// The update rules as tables: from a given state, one message gives the next state and the
// effects it asks for. The whole state is compared, so a rule that touches a field it should
// leave alone fails too.

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/model/overloaded.hpp"

namespace qm::app {

// The fields a failing case shows (the password only as its length): enough to see which
// part of the state a rule got wrong.
void PrintTo(const App& app, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& value) { return value ? '"' + *value + '"' : "none"; };
  *out << "{site \"" << app.site << "\", email \"" << app.email << "\", password " << app.password.size()
       << " bytes, remember " << app.remember << ", import \"" << app.import_site << "\" \"" << app.import_link
       << "\", share \"" << app.share_link << "\", period \"" << app.period_input << "\", port \""
       << app.port_input << "\", sign_in_error " << text(app.sign_in_error) << ", subscription_error "
       << text(app.subscription_error) << ", selected " << text(app.selected_node) << ", connected "
       << text(app.connected_node) << ", notice " << text(app.notice) << ", prompt " << text(app.speed_prompt)
       << ", report " << app.speed_report.has_value() << ", settings_error " << text(app.settings_error)
       << ", usage " << app.usage.has_value() << ", nodes " << app.nodes.size() << ", language "
       << static_cast<int>(app.language) << ", dashboard " << app.show_dashboard << ", invalid "
       << app.subscription_invalid << ", stopped " << app.auto_update_stopped << ", manual " << app.manual
       << ", auto_select " << app.auto_select << ", auto_reconnect " << app.auto_reconnect << ", shutting_down "
       << app.shutting_down << ", exit " << static_cast<int>(app.exit_kind) << " window "
       << (app.exit_window ? std::to_string(*app.exit_window) : "none") << ", state "
       << static_cast<int>(app.state) << "}";
}

// The kind of each effect (a command by its place in Command's list).
void PrintTo(const Effect& effect, std::ostream* out) {
  std::visit(Overloaded{
                 [&](const Effect::Send& e) { *out << "Send(command " << e.command.value.index() << ")"; },
                 [&](const Effect::SetLanguage& e) { *out << "SetLanguage(" << static_cast<int>(e.language) << ")"; },
                 [&](const Effect::StartExitTimer&) { *out << "StartExitTimer"; },
                 [&](const Effect::CloseWindow& e) {
                   *out << "CloseWindow(" << (e.window ? std::to_string(*e.window) : "most recent") << ")";
                 },
             },
             effect.value);
}

namespace {

using M = Message;
using E = Effect;

struct Case {
  const char* name;
  std::function<void(App&)> given;  // the state before, from the state at start
  Message message;
  std::function<void(App&)> changes;  // what the message changes in that state
  std::vector<Effect> effects;
  Language language = Language::English;  // process-wide while the update runs
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_language(Language::English);
    App before;
    if (c.given) c.given(before);
    App expected = before;
    if (c.changes) c.changes(expected);
    set_language(c.language);
    const Update next = App::update(before, c.message);
    set_language(Language::English);
    EXPECT_EQ(next.app, expected);
    EXPECT_EQ(next.effects, c.effects);
  }
}

E send(Command command) { return E::Send{std::move(command)}; }

void filled_sign_in(App& app) {
  app.site = " https://p.example/";
  app.email = "me@x.io";
  app.password = "pw";
  app.remember = true;
  app.sign_in_error = "old";
}

TEST(Update, InputsAreStoredAsTyped) {
  check({
      {"site", {}, M::SiteChanged{" https://p.example/ "}, [](App& a) { a.site = " https://p.example/ "; }, {}},
      {"email", {}, M::EmailChanged{"me@x.io"}, [](App& a) { a.email = "me@x.io"; }, {}},
      {"password", {}, M::PasswordChanged{"   "}, [](App& a) { a.password = "   "; }, {}},
      {"remember", {}, M::RememberToggled{true}, [](App& a) { a.remember = true; }, {}},
      {"import site", {}, M::ImportSiteChanged{"https://p.example"}, [](App& a) { a.import_site = "https://p.example"; }, {}},
      {"import link", {}, M::ImportLinkChanged{" Ab12 "}, [](App& a) { a.import_link = " Ab12 "; }, {}},
      {"share link", {}, M::ShareLinkChanged{"vless://x"}, [](App& a) { a.share_link = "vless://x"; }, {}},
      {"period", {}, M::PeriodChanged{"+6"}, [](App& a) { a.period_input = "+6"; }, {}},
      {"port", {}, M::PortChanged{""}, [](App& a) { a.port_input = ""; }, {}},
  });
}

TEST(Update, ActionsSendTheirCommands) {
  SettingsPatch select, reconnect, period;
  select.auto_select = false;
  reconnect.auto_reconnect = false;
  period.update_period = std::chrono::hours(12);
  check({
      {"sign in", filled_sign_in, M::SignInPressed{}, [](App& a) { a.sign_in_error.reset(); },
       {send(Command::SignIn{"https://p.example", "me@x.io", "pw", true})}},
      {"speed test", {}, M::SpeedTestPressed{}, {}, {send(Command::RequestSpeedTest{})}},
      {"speed test confirmed", {}, M::SpeedTestConfirmed{}, {}, {send(Command::Connect{std::nullopt})}},
      {"cancel speed test", {}, M::CancelSpeedTestPressed{}, {}, {send(Command::CancelSpeedTest{})}},
      {"disconnect", {}, M::DisconnectPressed{}, {}, {send(Command::Disconnect{})}},
      {"refresh", {}, M::RefreshPressed{}, {}, {send(Command::RefreshSubscription{})}},
      {"a node is selected before it is sent", {}, M::ConnectNode{"n1"}, [](App& a) { a.selected_node = "n1"; },
       {send(Command::ConnectNode{"n1"})}},
      {"auto-select", {}, M::AutoSelectToggled{false}, [](App& a) { a.auto_select = false; },
       {send(Command::UpdateSettings{select})}},
      {"auto-reconnect", {}, M::AutoReconnectToggled{false}, [](App& a) { a.auto_reconnect = false; },
       {send(Command::UpdateSettings{reconnect})}},
      {"settings: an empty port changes only the period",
       [](App& a) {
         a.period_input = "12";
         a.port_input = "";
         a.settings_error = "old";
       },
       M::ApplySettingsPressed{}, [](App& a) { a.settings_error.reset(); }, {send(Command::UpdateSettings{period})}},
      {"import: the link is trimmed",
       [](App& a) {
         a.import_site = "https://p.example";
         a.import_link = " Ab12 ";
       },
       M::ImportPressed{}, {}, {send(Command::ImportSubscription{"https://p.example", "Ab12"})}},
      {"share link: a send leaves the older notice",
       [](App& a) {
         a.share_link = "vless://x";
         a.notice = "Paste a vless:// share link";
       },
       M::ImportShareLinkPressed{}, {}, {send(Command::ImportShareLink{"vless://x"})}},
  });
}

TEST(Update, IncompleteFormsSendNothing) {
  check({
      {"sign in without a password",
       [](App& a) {
         filled_sign_in(a);
         a.password.clear();
       },
       M::SignInPressed{}, [](App& a) { a.sign_in_error = "Enter the site address, email, and password"; }, {}},
      {"import without a link", [](App& a) { a.import_site = "https://p.example"; }, M::ImportPressed{}, {}, {}},
      {"empty share link", {}, M::ImportShareLinkPressed{}, [](App& a) { a.notice = "Paste a vless:// share link"; }, {}},
      {"period out of range", [](App& a) { a.period_input = "25"; }, M::ApplySettingsPressed{},
       [](App& a) { a.settings_error = "Update period must be between 1 and 24 hours"; }, {}},
  });
}

TEST(Update, PagesPromptAndLanguageNeedNoEngine) {
  check({
      {"sign in again keeps the engine's state",
       [](App& a) {
         a.state = EngineState::Ready;
         a.show_dashboard = true;
         a.password = "pw";
         a.sign_in_error = "old";
       },
       M::SignInAgain{},
       [](App& a) {
         a.show_dashboard = false;
         a.password.clear();
         a.sign_in_error.reset();
       },
       {}},
      {"prompt dismissed", [](App& a) { a.speed_prompt = "uses traffic"; }, M::SpeedPromptDismissed{},
       [](App& a) { a.speed_prompt.reset(); }, {}},
      // A stored text keeps the language it was built in.
      {"language", [](App& a) { a.notice = "Settings updated"; }, M::LanguageChosen{Language::Persian},
       [](App& a) { a.language = Language::Persian; }, {E::SetLanguage{Language::Persian}}},
  });
}

TEST(Update, EventsChangeOnlyTheirPart) {
  SpeedReport running;
  running.total = 2;
  SpeedReport finished = running;
  finished.finished = true;
  const std::vector<Node> nodes{Node{"n1", std::nullopt, false, NodeStatus::IncompleteConfig}};
  const auto failed_and_stopped = [](App& a) {
    a.subscription_error = "old";
    a.subscription_invalid = true;
    a.auto_update_stopped = true;
    a.usage = SubscriptionUsage{9, 9, 9, 9};
  };
  const auto connected = [](App& a) {
    a.state = EngineState::Connected;
    a.show_dashboard = true;
    a.connected_node = "n1";
    a.manual = true;
  };
  check({
      {"signed in", [](App& a) { a.sign_in_error = "old"; }, M::Engine{Event::SignedIn{}},
       [](App& a) { a.sign_in_error.reset(); }, {}},
      {"sign-in failure quotes the site as typed", [](App& a) { a.site = " https://p.example/ "; },
       M::Engine{Event::SignInFailed{SignInError::unreachable()}},
       [](App& a) { a.sign_in_error = "Cannot connect to the panel ( https://p.example/ ); check the address and network"; },
       {}},
      {"link ready", {}, M::Engine{Event::SubscriptionLinkReady{"https://p.example/link/sub/Ab12"}},
       [](App& a) { a.show_dashboard = true; }, {}},
      {"link missing", {}, M::Engine{Event::SubscriptionLinkMissing{}}, [](App& a) { a.show_dashboard = true; }, {}},
      {"updated clears the failure marks", failed_and_stopped,
       M::Engine{Event::SubscriptionUpdated{SubscriptionUsage{1, 2, 3, 4}, {}}},
       [](App& a) {
         a.usage = SubscriptionUsage{1, 2, 3, 4};
         a.subscription_error.reset();
         a.subscription_invalid = false;
         a.auto_update_stopped = false;
       },
       {}},
      {"updated without usage drops the older counters", [](App& a) { a.usage = SubscriptionUsage{1, 2, 3, 4}; },
       M::Engine{Event::SubscriptionUpdated{std::nullopt, {}}}, [](App& a) { a.usage.reset(); }, {}},
      {"node list", {}, M::Engine{Event::NodeList{nodes}}, [&](App& a) { a.nodes = nodes; }, {}},
      {"rate limited keeps the stopped note", failed_and_stopped,
       M::Engine{Event::SubscriptionFailed{SubscriptionErrorKind::RateLimited}},
       [](App& a) {
         a.subscription_error = "Too many requests; retrying automatically after a delay";
         a.subscription_invalid = false;
       },
       {}},
      {"token invalid", {}, M::Engine{Event::SubscriptionFailed{SubscriptionErrorKind::TokenInvalid}},
       [](App& a) {
         a.subscription_error = text_of(SubscriptionErrorKind::TokenInvalid).format();
         a.subscription_invalid = true;
       },
       {}},
      {"auto-update stopped", {}, M::Engine{Event::AutoUpdateStopped{}}, [](App& a) { a.auto_update_stopped = true; }, {}},
      {"prompt", {}, M::Engine{Event::SpeedTestPrompt{"uses traffic"}}, [](App& a) { a.speed_prompt = "uses traffic"; }, {}},
      {"a running report leaves the prompt", [](App& a) { a.speed_prompt = "uses traffic"; },
       M::Engine{Event::SpeedReport{running}}, [&](App& a) { a.speed_report = running; }, {}},
      {"a finished report removes it", [&](App& a) {
         a.speed_prompt = "uses traffic";
         a.speed_report = running;
       },
       M::Engine{Event::SpeedReport{finished}},
       [&](App& a) {
         a.speed_prompt.reset();
         a.speed_report = finished;
       },
       {}},
      {"connected", {}, M::Engine{Event::Status{{"n1", true, EngineState::Connected}}}, connected, {}},
      {"any other state forgets the node", connected, M::Engine{Event::Status{{"n1", true, EngineState::Connecting}}},
       [](App& a) {
         a.state = EngineState::Connecting;
         a.connected_node.reset();
         a.manual = false;
       },
       {}},
      {"a status brings the dashboard back", {}, M::Engine{Event::Status{{std::nullopt, false, EngineState::Ready}}},
       [](App& a) {
         a.state = EngineState::Ready;
         a.show_dashboard = true;
       },
       {}},
      {"not configured is the sign-in page", [](App& a) { a.show_dashboard = true; },
       M::Engine{Event::Status{{std::nullopt, false, EngineState::NotConfigured}}},
       [](App& a) { a.show_dashboard = false; }, {}},
      {"connect failed", {}, M::Engine{Event::ConnectFailed{ConnectFailure::HandshakeFailed}},
       [](App& a) { a.notice = "Handshake failed"; }, {}},
      {"a notice as it came", {}, M::Engine{Event::Notice{"متصل شد: n1"}}, [](App& a) { a.notice = "متصل شد: n1"; }, {}},
  });
}

TEST(Update, RefusedSendsBecomeTheNoticeInTheLanguageOfTheMoment) {
  check({
      {"no engine", {}, M::SendRefused{SendRefusal::NoEngine},
       [](App& a) { a.notice = "Client network module failed to initialize; cannot operate"; }, {}},
      {"engine stopped", {}, M::SendRefused{SendRefusal::EngineStopped},
       [](App& a) { a.notice = "موتور کلاینت متوقف شد؛ برنامه را دوباره اجرا کنید"; }, {}, Language::Persian},
      {"full", [](App& a) { a.notice = "older"; }, M::SendRefused{SendRefusal::Full},
       [](App& a) { a.notice = "Too many operations; try again shortly"; }, {}},
  });
}

TEST(Update, ExitClosesOnEngineStoppedOrOnTheTimer) {
  const std::vector<Effect> shut_down_and_wait{send(Command::Shutdown{}), E::StartExitTimer{}};
  const auto pending_close = [](App& a) {
    a.shutting_down = true;
    a.exit_kind = ExitKind::CloseRequest;
    a.exit_window = 7;
  };
  const auto pending_button = [](App& a) {
    a.shutting_down = true;
    a.exit_window = 3;  // from an earlier close request
  };
  check({
      {"exit button", {}, M::ExitPressed{}, [](App& a) { a.shutting_down = true; }, shut_down_and_wait},
      {"close button", {}, M::WindowCloseRequested{7}, pending_close, shut_down_and_wait},
      // A second request is not folded into the first: it shuts down and times again.
      {"close button again", pending_close, M::WindowCloseRequested{7}, {}, shut_down_and_wait},
      {"stopped engine closes the most recent window, then the flag goes", pending_button,
       M::Engine{Event::EngineStopped{}}, [](App& a) { a.shutting_down = false; }, {E::CloseWindow{std::nullopt}}},
      {"stopped engine closes the window that asked", pending_close, M::Engine{Event::EngineStopped{}},
       [](App& a) { a.shutting_down = false; }, {E::CloseWindow{7}}},
      {"timer closes the window that asked", pending_close, M::ExitTimerElapsed{}, {}, {E::CloseWindow{7}}},
      {"timer after the engine's stop finds nothing pending", {}, M::ExitTimerElapsed{}, {}, {}},
      {"a stop without an exit closes nothing", {}, M::Engine{Event::EngineStopped{}}, {}, {}},
  });
}

}  // namespace
}  // namespace qm::app
