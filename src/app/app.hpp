#pragma once
// The window's state, everything that can happen to it, and the rules that apply each
// message. Plain values and pure rules: an update takes the state and a message and gives
// the next state with the effects it asks for; the runner carries those out, the toolkit
// layer draws `view` and turns what the user does into `Message` values.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/messages.hpp"
#include "core/model/engine_records.hpp"
#include "core/model/language.hpp"

namespace qm::app {

using WindowId = std::uint64_t;

// Why the runner could not hand a command to the engine.
enum class SendRefusal : std::uint8_t {
  NoEngine,       // the engine never started
  EngineStopped,  // its task has ended
  Full,           // 64 commands already wait
};

struct Message {
  struct SiteChanged { std::string text; bool operator==(const SiteChanged&) const = default; };
  struct EmailChanged { std::string text; bool operator==(const EmailChanged&) const = default; };
  struct PasswordChanged { std::string text; bool operator==(const PasswordChanged&) const = default; };
  struct RememberToggled { bool value; bool operator==(const RememberToggled&) const = default; };
  struct SignInPressed { bool operator==(const SignInPressed&) const = default; };
  struct SignInAgain { bool operator==(const SignInAgain&) const = default; };
  struct ImportSiteChanged { std::string text; bool operator==(const ImportSiteChanged&) const = default; };
  struct ImportLinkChanged { std::string text; bool operator==(const ImportLinkChanged&) const = default; };
  struct ImportPressed { bool operator==(const ImportPressed&) const = default; };
  struct ShareLinkChanged { std::string text; bool operator==(const ShareLinkChanged&) const = default; };
  struct ImportShareLinkPressed { bool operator==(const ImportShareLinkPressed&) const = default; };
  struct SpeedTestPressed { bool operator==(const SpeedTestPressed&) const = default; };
  struct SpeedPromptDismissed { bool operator==(const SpeedPromptDismissed&) const = default; };
  struct SpeedTestConfirmed { bool operator==(const SpeedTestConfirmed&) const = default; };
  struct CancelSpeedTestPressed { bool operator==(const CancelSpeedTestPressed&) const = default; };
  struct DisconnectPressed { bool operator==(const DisconnectPressed&) const = default; };
  struct RefreshPressed { bool operator==(const RefreshPressed&) const = default; };
  struct ConnectNode { std::string name; bool operator==(const ConnectNode&) const = default; };
  struct ExitPressed { bool operator==(const ExitPressed&) const = default; };
  struct PeriodChanged { std::string text; bool operator==(const PeriodChanged&) const = default; };
  struct PortChanged { std::string text; bool operator==(const PortChanged&) const = default; };
  struct AutoSelectToggled { bool value; bool operator==(const AutoSelectToggled&) const = default; };
  struct AutoReconnectToggled { bool value; bool operator==(const AutoReconnectToggled&) const = default; };
  struct ApplySettingsPressed { bool operator==(const ApplySettingsPressed&) const = default; };
  struct LanguageChosen { Language language; bool operator==(const LanguageChosen&) const = default; };
  struct Engine { Event event; bool operator==(const Engine&) const = default; };
  struct WindowCloseRequested { WindowId window; bool operator==(const WindowCloseRequested&) const = default; };
  struct ExitTimerElapsed { bool operator==(const ExitTimerElapsed&) const = default; };
  // From the runner: a command of the last update was not sent.
  struct SendRefused { SendRefusal reason; bool operator==(const SendRefused&) const = default; };

  using Variant =
      std::variant<SiteChanged, EmailChanged, PasswordChanged, RememberToggled, SignInPressed, SignInAgain,
                   ImportSiteChanged, ImportLinkChanged, ImportPressed, ShareLinkChanged,
                   ImportShareLinkPressed, SpeedTestPressed, SpeedPromptDismissed, SpeedTestConfirmed,
                   CancelSpeedTestPressed, DisconnectPressed, RefreshPressed, ConnectNode, ExitPressed,
                   PeriodChanged, PortChanged, AutoSelectToggled, AutoReconnectToggled,
                   ApplySettingsPressed, LanguageChosen, Engine, WindowCloseRequested, ExitTimerElapsed,
                   SendRefused>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  Message(T alternative) : value(std::move(alternative)) {}
  bool operator==(const Message&) const = default;
};

enum class ExitKind : std::uint8_t { Button, CloseRequest };

// What an update asks the runner to do, as values the tests compare. The update decides;
// the runner (the Qt window, or a plain one in tests) acts.
struct Effect {
  // Offer the command to the engine without waiting. A refusal (no engine, the engine gone,
  // 64 commands already waiting) comes back as Message::SendRefused; the command is lost.
  struct Send { Command command; bool operator==(const Send&) const = default; };
  // Make the language process-wide and save it to the language file for the next start.
  struct SetLanguage { Language language; bool operator==(const SetLanguage&) const = default; };
  // Wait kExitWait on the run time, then deliver Message::ExitTimerElapsed.
  struct StartExitTimer { bool operator==(const StartExitTimer&) const = default; };
  // Close the window, which ends the program. Unset: the most recently opened window.
  struct CloseWindow {
    std::optional<WindowId> window;
    bool operator==(const CloseWindow&) const = default;
  };

  using Variant = std::variant<Send, SetLanguage, StartExitTimer, CloseWindow>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  Effect(T alternative) : value(std::move(alternative)) {}
  bool operator==(const Effect&) const = default;
};

struct Update;

struct App {
  // The state at start, in the process-wide language.
  App();

  // One message: the state after it and, in order, what it asks the runner to do.
  static Update update(App app, Message message);

  bool operator==(const App&) const = default;

  ExitKind exit_kind = ExitKind::Button;
  std::optional<WindowId> exit_window;
  std::optional<SubscriptionUsage> usage;
  std::string site;
  std::string email;
  std::string password;  // a secret: never logged or shown unmasked
  bool remember = false;
  std::string import_site;
  std::string import_link;
  std::string share_link;
  std::vector<Node> nodes;
  std::string period_input = "6";
  std::string port_input = "10808";
  std::optional<std::string> sign_in_error;
  std::optional<std::string> subscription_error;
  std::optional<std::string> selected_node;
  std::optional<std::string> connected_node;
  std::optional<std::string> notice;
  std::optional<std::string> speed_prompt;
  std::optional<SpeedReport> speed_report;
  std::optional<std::string> settings_error;
  Language language;
  bool show_dashboard = false;
  bool subscription_invalid = false;
  bool auto_update_stopped = false;
  bool manual = false;
  bool auto_select = true;
  bool auto_reconnect = true;
  bool shutting_down = false;
  EngineState state = EngineState::NotConfigured;

 private:
  // The rule of each message, and the steps they share.
  struct Rules;
  void on_event(Event event);
  void begin_exit(ExitKind kind, std::optional<WindowId> window, std::vector<Effect>& effects);
  std::optional<Effect> finish_exit() const;
};

struct Update {
  App app;
  std::vector<Effect> effects;
};

}  // namespace qm::app
