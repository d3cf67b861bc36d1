#pragma once
// The window's state, everything that can happen to it, and the rules that apply each
// message. Plain values and pure rules: the toolkit layer draws `App::view`, turns what the
// user does into `Message` values, and carries out the `WindowTask` an update asks for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/messages.hpp"
#include "core/model/engine_records.hpp"
#include "core/model/language.hpp"
#include "core/run/channels.hpp"

namespace qm::app {

using WindowId = std::uint64_t;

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

  using Variant =
      std::variant<SiteChanged, EmailChanged, PasswordChanged, RememberToggled, SignInPressed, SignInAgain,
                   ImportSiteChanged, ImportLinkChanged, ImportPressed, ShareLinkChanged,
                   ImportShareLinkPressed, SpeedTestPressed, SpeedPromptDismissed, SpeedTestConfirmed,
                   CancelSpeedTestPressed, DisconnectPressed, RefreshPressed, ConnectNode, ExitPressed,
                   PeriodChanged, PortChanged, AutoSelectToggled, AutoReconnectToggled,
                   ApplySettingsPressed, LanguageChosen, Engine, WindowCloseRequested, ExitTimerElapsed>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  Message(T alternative) : value(std::move(alternative)) {}
  bool operator==(const Message&) const = default;
};

// The background work an update asks the toolkit layer for.
struct WindowTask {
  // Wait 5 seconds on the run time, then deliver Message::ExitTimerElapsed.
  struct ExitTimer { bool operator==(const ExitTimer&) const = default; };
  // Close the window that asked to be closed.
  struct CloseWindow { WindowId window; bool operator==(const CloseWindow&) const = default; };
  // Close the most recently opened window, if there is one.
  struct CloseLatestWindow { bool operator==(const CloseLatestWindow&) const = default; };

  using Variant = std::variant<ExitTimer, CloseWindow, CloseLatestWindow>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  WindowTask(T alternative) : value(std::move(alternative)) {}
  bool operator==(const WindowTask&) const = default;
};

enum class ExitKind : std::uint8_t { Button, CloseRequest };

// The two senders of the engine handle, kept together for the life of the window: the
// event sender keeps the event channel open after the engine task has ended.
struct EngineLink {
  MpscSender<Command> commands;
  BroadcastSender<Event> events;
};

struct App {
  explicit App(std::shared_ptr<EngineLink> engine);

  // One message; the task it asks for, if any.
  std::optional<WindowTask> update(Message message);
  void on_event(Event event);
  // Sends without waiting; a refusal only sets the notice.
  void send(Command command);
  WindowTask begin_exit(ExitKind kind, std::optional<WindowId> window);
  std::optional<WindowTask> finish_exit() const;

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
  std::shared_ptr<EngineLink> engine;
  Language language;
  bool show_dashboard = false;
  bool subscription_invalid = false;
  bool auto_update_stopped = false;
  bool manual = false;
  bool auto_select = true;
  bool auto_reconnect = true;
  bool shutting_down = false;
  EngineState state = EngineState::NotConfigured;
};

}  // namespace qm::app
