/*
 * Turns each window message into changes of the App state, engine commands and at most one task
 * for the toolkit layer. App::update visits the message with Update; engine events pass on through
 * App::on_event to OnEvent, except EngineStopped, which can yield a task. Commands leave through
 * App::send, which reports a refusal as a notice. Leaving takes two steps: begin_exit raises
 * shutting_down, asks the engine to stop and starts a timer, then finish_exit names the window to
 * close when the engine stops or the timer elapses.
 */
#include "app/app.hpp"

#include "app/data_folder.hpp"
#include "app/forms.hpp"
#include "app/texts.hpp"

namespace qm::app {

namespace {

using M = Message;
using Result = std::optional<WindowTask>;

// One rule per message; the rules that only store what was typed return no task.
struct Update {
  App& app;

  Result operator()(M::SiteChanged& m) { return store(app.site, m.text); }
  Result operator()(M::EmailChanged& m) { return store(app.email, m.text); }
  Result operator()(M::PasswordChanged& m) { return store(app.password, m.text); }
  Result operator()(M::RememberToggled& m) {
    app.remember = m.value;
    return {};
  }
  Result operator()(M::SignInPressed&) {
    auto command = validate_sign_in({app.site, app.email, app.password, app.remember});
    if (!command) {
      app.sign_in_error = texts::kSignInIncomplete.format();
      return {};
    }
    app.sign_in_error.reset();
    app.send(std::move(*command));
    return {};
  }
  Result operator()(M::SignInAgain&) {
    // Site and email stay filled in for the next attempt; only the password has to be typed again.
    app.show_dashboard = false;
    app.password.clear();
    app.sign_in_error.reset();
    return {};
  }
  Result operator()(M::ImportSiteChanged& m) { return store(app.import_site, m.text); }
  Result operator()(M::ImportLinkChanged& m) { return store(app.import_link, m.text); }
  Result operator()(M::ImportPressed&) {
    if (auto command = validate_import(app.import_site, app.import_link)) app.send(std::move(*command));
    return {};
  }
  Result operator()(M::ShareLinkChanged& m) { return store(app.share_link, m.text); }
  Result operator()(M::ImportShareLinkPressed&) {
    if (auto command = validate_share_link(app.share_link)) {
      app.send(std::move(*command));
    } else {
      app.notice = texts::kPasteShareLink.format();
    }
    return {};
  }
  Result operator()(M::SpeedTestPressed&) { return send(Command::RequestSpeedTest{}); }
  Result operator()(M::SpeedPromptDismissed&) {
    app.speed_prompt.reset();
    return {};
  }
  Result operator()(M::SpeedTestConfirmed&) { return send(Command::Connect{std::nullopt}); }
  Result operator()(M::CancelSpeedTestPressed&) { return send(Command::CancelSpeedTest{}); }
  Result operator()(M::DisconnectPressed&) { return send(Command::Disconnect{}); }
  Result operator()(M::RefreshPressed&) { return send(Command::RefreshSubscription{}); }
  Result operator()(M::ConnectNode& m) {
    // The selection is kept even when the send fails: the Connect button then targets it.
    app.selected_node = m.name;
    return send(Command::ConnectNode{std::move(m.name)});
  }
  Result operator()(M::ExitPressed&) { return app.begin_exit(ExitKind::Button, std::nullopt); }
  Result operator()(M::PeriodChanged& m) { return store(app.period_input, m.text); }
  Result operator()(M::PortChanged& m) { return store(app.port_input, m.text); }
  Result operator()(M::AutoSelectToggled& m) {
    app.auto_select = m.value;
    // The patch sets just the toggled field. The checkbox state above changes at once, whether or
    // not the engine accepts the command.
    SettingsPatch patch;
    patch.auto_select = m.value;
    return send(Command::UpdateSettings{patch});
  }
  Result operator()(M::AutoReconnectToggled& m) {
    app.auto_reconnect = m.value;
    SettingsPatch patch;
    patch.auto_reconnect = m.value;
    return send(Command::UpdateSettings{patch});
  }
  Result operator()(M::ApplySettingsPressed&) {
    // Both inputs are validated together, so one bad field keeps the other from being sent as
    // well.
    auto patch = validate_settings(app.period_input, app.port_input);
    if (!patch) {
      app.settings_error = std::move(patch.error());
      return {};
    }
    app.settings_error.reset();
    return send(Command::UpdateSettings{*patch});
  }
  Result operator()(M::LanguageChosen& m) {
    app.language = m.language;
    // The App field serves the window, this call switches the process-wide language that
    // current_language() reads, and the next one stores the choice.
    set_language(m.language);
    save_language(m.language);
    return {};
  }
  Result operator()(M::Engine& m) {
    // Caught before on_event, which returns nothing and so could not pass on the closing task.
    if (std::holds_alternative<Event::EngineStopped>(m.event.value)) {
      // finish_exit looks at the flag, so it is cleared only afterwards.
      Result task = app.finish_exit();
      app.shutting_down = false;
      return task;
    }
    app.on_event(std::move(m.event));
    return {};
  }
  Result operator()(M::WindowCloseRequested& m) { return app.begin_exit(ExitKind::CloseRequest, m.window); }
  // If EngineStopped came first, shutting_down is already false and the late timer asks for
  // nothing.
  Result operator()(M::ExitTimerElapsed&) { return app.finish_exit(); }

  static Result store(std::string& field, std::string& text) {
    // Moving is fine because App::update owns the message by value.
    field = std::move(text);
    return {};
  }
  Result send(Command command) {
    app.send(std::move(command));
    return {};
  }
};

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

App::App(std::shared_ptr<EngineLink> engine_link)
    : engine(std::move(engine_link)), language(current_language()) {}

// std::visit needs a rule for each alternative, so a new message type without one does not
// compile.
std::optional<WindowTask> App::update(Message message) { return std::visit(Update{*this}, message.value); }

void App::on_event(Event event) { std::visit(OnEvent{*this}, event.value); }

void App::send(Command command) {
  // An App built without an engine link still works; each command just becomes a notice.
  if (!engine) {
    notice = texts::kNoEngine.format();
    return;
  }
  // Does not wait for room, so a full queue cannot freeze the window; the command is dropped and
  // the user told.
  auto sent = engine->commands.try_send(std::move(command));
  if (sent) return;
  switch (sent.error()) {
    case SendError::Closed: notice = texts::kEngineStopped.format(); break;
    case SendError::Full: notice = texts::kTooManyOperations.format(); break;
  }
}

// The timer is returned even when the Shutdown command is refused, so an exit completes without
// any answer from the engine.
WindowTask App::begin_exit(ExitKind kind, std::optional<WindowId> window) {
  shutting_down = true;
  exit_kind = kind;
  // A Button exit leaves an older id in place. After a close request for window 7 and then Button,
  // exit_window is still 7, but finish_exit checks exit_kind first and closes the latest window.
  if (kind == ExitKind::CloseRequest) exit_window = window;
  send(Command::Shutdown{});
  return WindowTask::ExitTimer{};
}

std::optional<WindowTask> App::finish_exit() const {
  // Without a pending exit, an engine that stops by itself closes no window. Being const, this
  // leaves lowering the flag to the caller.
  if (!shutting_down) return std::nullopt;
  if (exit_kind == ExitKind::CloseRequest && exit_window) return WindowTask::CloseWindow{*exit_window};
  return WindowTask::CloseLatestWindow{};
}

}  // namespace qm::app
