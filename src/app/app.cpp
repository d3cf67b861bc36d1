#include "app/app.hpp"

#include "app/forms.hpp"
#include "app/texts.hpp"

namespace qm::app {

using M = Message;

// One rule per message, applied to the update's own copy of the state; what a rule asks of
// the world goes into `effects`, in the order it is asked.
struct App::Rules {
  App& app;
  std::vector<Effect>& effects;

  void operator()(M::SiteChanged& m) { app.site = std::move(m.text); }
  void operator()(M::EmailChanged& m) { app.email = std::move(m.text); }
  void operator()(M::PasswordChanged& m) { app.password = std::move(m.text); }
  void operator()(M::RememberToggled& m) { app.remember = m.value; }
  void operator()(M::SignInPressed&) {
    auto command = validate_sign_in({app.site, app.email, app.password, app.remember});
    if (!command) {
      app.sign_in_error = texts::kSignInIncomplete.format();
      return;
    }
    app.sign_in_error.reset();
    send(std::move(*command));
  }
  void operator()(M::SignInAgain&) {
    app.show_dashboard = false;
    app.password.clear();
    app.sign_in_error.reset();
  }
  void operator()(M::ImportSiteChanged& m) { app.import_site = std::move(m.text); }
  void operator()(M::ImportLinkChanged& m) { app.import_link = std::move(m.text); }
  void operator()(M::ImportPressed&) {
    if (auto command = validate_import(app.import_site, app.import_link)) send(std::move(*command));
  }
  void operator()(M::ShareLinkChanged& m) { app.share_link = std::move(m.text); }
  void operator()(M::ImportShareLinkPressed&) {
    if (auto command = validate_share_link(app.share_link)) {
      send(std::move(*command));
    } else {
      app.notice = texts::kPasteShareLink.format();
    }
  }
  void operator()(M::SpeedTestPressed&) { send(Command::RequestSpeedTest{}); }
  void operator()(M::SpeedPromptDismissed&) { app.speed_prompt.reset(); }
  void operator()(M::SpeedTestConfirmed&) { send(Command::Connect{std::nullopt}); }
  void operator()(M::CancelSpeedTestPressed&) { send(Command::CancelSpeedTest{}); }
  void operator()(M::DisconnectPressed&) { send(Command::Disconnect{}); }
  void operator()(M::RefreshPressed&) { send(Command::RefreshSubscription{}); }
  void operator()(M::ConnectNode& m) {
    // The selection is kept even when the send fails: the Connect button then targets it.
    app.selected_node = m.name;
    send(Command::ConnectNode{std::move(m.name)});
  }
  void operator()(M::ExitPressed&) { app.begin_exit(ExitKind::Button, std::nullopt, effects); }
  void operator()(M::PeriodChanged& m) { app.period_input = std::move(m.text); }
  void operator()(M::PortChanged& m) { app.port_input = std::move(m.text); }
  void operator()(M::AutoSelectToggled& m) {
    app.auto_select = m.value;
    SettingsPatch patch;
    patch.auto_select = m.value;
    send(Command::UpdateSettings{patch});
  }
  void operator()(M::AutoReconnectToggled& m) {
    app.auto_reconnect = m.value;
    SettingsPatch patch;
    patch.auto_reconnect = m.value;
    send(Command::UpdateSettings{patch});
  }
  void operator()(M::ApplySettingsPressed&) {
    auto patch = validate_settings(app.period_input, app.port_input);
    if (!patch) {
      app.settings_error = std::move(patch.error());
      return;
    }
    app.settings_error.reset();
    send(Command::UpdateSettings{*patch});
  }
  void operator()(M::LanguageChosen& m) {
    app.language = m.language;
    effects.emplace_back(Effect::SetLanguage{m.language});
  }
  void operator()(M::Engine& m) {
    if (std::holds_alternative<Event::EngineStopped>(m.event.value)) {
      // finish_exit looks at the flag, so it is cleared only afterwards.
      if (auto close = app.finish_exit()) effects.emplace_back(std::move(*close));
      app.shutting_down = false;
      return;
    }
    app.on_event(std::move(m.event));
  }
  void operator()(M::WindowCloseRequested& m) { app.begin_exit(ExitKind::CloseRequest, m.window, effects); }
  void operator()(M::ExitTimerElapsed&) {
    if (auto close = app.finish_exit()) effects.emplace_back(std::move(*close));
  }
  // Built now, in the language of the moment the send failed.
  void operator()(M::SendRefused& m) {
    switch (m.reason) {
      case SendRefusal::NoEngine: app.notice = texts::kNoEngine.format(); break;
      case SendRefusal::EngineStopped: app.notice = texts::kEngineStopped.format(); break;
      case SendRefusal::Full: app.notice = texts::kTooManyOperations.format(); break;
    }
  }

  // Every command leaves as an effect; a send that goes through leaves the notice alone.
  void send(Command command) { effects.emplace_back(Effect::Send{std::move(command)}); }
};

namespace {

// Applies engine events to the state only; no rule here sends a command or asks for a task.
struct OnEvent {
  App& app;

  void operator()(Event::SignedIn&) { app.sign_in_error.reset(); }
  void operator()(Event::SignInFailed& e) { app.sign_in_error = sign_in_error_text(e.error, app.site); }
  void operator()(Event::SubscriptionLinkReady&) { app.show_dashboard = true; }
  void operator()(Event::SubscriptionLinkMissing&) { app.show_dashboard = true; }
  void operator()(Event::SubscriptionUpdated& e) {
    app.usage = e.usage;
    app.subscription_error.reset();
    app.subscription_invalid = false;
    app.auto_update_stopped = false;
  }
  void operator()(Event::NodeList& e) { app.nodes = std::move(e.nodes); }
  // Handled by the update itself: it ends a pending exit.
  void operator()(Event::EngineStopped&) {}
  void operator()(Event::SubscriptionFailed& e) {
    app.subscription_error = text_of(e.kind).format();
    // Recomputed on each failure, so a different kind of failure after TokenInvalid lowers the
    // flag again.
    app.subscription_invalid = e.kind == SubscriptionErrorKind::TokenInvalid;
  }
  void operator()(Event::AutoUpdateStopped&) { app.auto_update_stopped = true; }
  void operator()(Event::SpeedTestPrompt& e) { app.speed_prompt = std::move(e.text); }
  void operator()(Event::SpeedReport& e) {
    // Interim reports leave the prompt in place; the flag is read before the report is moved away.
    if (e.report.finished) app.speed_prompt.reset();
    app.speed_report = std::move(e.report);
  }
  void operator()(Event::Status& e) {
    app.state = e.status.state;
    // Follows each status, so this overrides what SignInAgain or a link event set before.
    app.show_dashboard = e.status.state != EngineState::NotConfigured;
    if (e.status.state == EngineState::Connected) {
      app.connected_node = std::move(e.status.node);
      app.manual = e.status.manual;
    } else {
      // connected_node and manual hold values only while Connected; every other state, including
      // one in between, clears them.
      app.connected_node.reset();
      app.manual = false;
    }
  }
  void operator()(Event::ConnectFailed& e) { app.notice = text_of(e.kind).format(); }
  void operator()(Event::Notice& e) { app.notice = std::move(e.text); }
};

}  // namespace

App::App() : language(current_language()) {}

Update App::update(App app, Message message) {
  Update next{std::move(app), {}};
  std::visit(Rules{next.app, next.effects}, message.value);
  return next;
}

void App::on_event(Event event) { std::visit(OnEvent{*this}, event.value); }

// An exit already pending is not looked at: a second request shuts down and times again.
void App::begin_exit(ExitKind kind, std::optional<WindowId> window, std::vector<Effect>& effects) {
  shutting_down = true;
  exit_kind = kind;
  if (kind == ExitKind::CloseRequest) exit_window = window;
  effects.emplace_back(Effect::Send{Command::Shutdown{}});
  effects.emplace_back(Effect::StartExitTimer{});
}

std::optional<Effect> App::finish_exit() const {
  if (!shutting_down) return std::nullopt;
  if (exit_kind == ExitKind::CloseRequest) return Effect::CloseWindow{exit_window};
  return Effect::CloseWindow{std::nullopt};
}

}  // namespace qm::app
