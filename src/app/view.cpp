#include "app/view.hpp"

#include <fmt/core.h>

#include "app/forms.hpp"
#include "app/texts.hpp"

namespace qm::app {

namespace {

using M = Message;

// For entries without {} marks, as format() gets no values here. Entries with marks are built as
// Text with their arguments, as messages() does.
Text text(const BiText& bitext, int size) { return Text{bitext.format(), size}; }

// Passing no message gives a disabled button. The size stays at the default, so node_list() builds
// its smaller buttons directly.
Button button(const BiText& label, std::optional<Message> on_press) {
  return Button{label.format(), std::move(on_press)};
}

TextInput input(const BiText& placeholder, const std::string& value, Message (*on_input)(std::string),
                Message on_submit) {
  TextInput field{placeholder.format(), value, on_input};
  field.on_submit = std::move(on_submit);
  return field;
}

// The whole label may shorten where the name is: it ends the label.
Elide name_at_end(const std::string& label, const std::string& name) {
  return Elide{label.size() - name.size(), label.size()};
}

// The message is built before `enabled` is looked at, so it must be valid to build even when the
// button is disabled. That is why the Connect button does not use this: its message reads
// selected_node, which may be empty.
std::optional<Message> when(bool enabled, Message message) {
  if (!enabled) return std::nullopt;
  return message;
}

// Each language is named in its own script instead of through texts, so a user can find theirs
// whatever the window shows now. The current one gets a star, as in "English *", and stays
// pressable.
Widget language_row(const App& app) {
  const auto label = [&](std::string_view name, Language language) {
    return app.language == language ? fmt::format("{} *", name) : std::string(name);
  };
  return Row{6,
             {text(texts::kLanguage, 12),
              Button{label("English", Language::English), M::LanguageChosen{Language::English}},
              Button{label("فارسی", Language::Persian), M::LanguageChosen{Language::Persian}}}};
}

// Used to block Connect and the speed test. Disconnect asks for Connected itself, so while the
// state is Connecting all three buttons of that row are disabled.
bool busy(EngineState state) { return state == EngineState::Connecting || state == EngineState::Connected; }

Widget status_and_actions(const App& app) {
  std::optional<Message> connect;
  if (app.selected_node && !busy(app.state)) connect = M::ConnectNode{*app.selected_node};
  Text status{status_text(app.state, app.connected_node), 16};
  // Only a connected status names the node, at its end.
  if (app.state == EngineState::Connected && app.connected_node) {
    status.elide = name_at_end(status.text, *app.connected_node);
  }
  return Column{
      6,
      {Row{8,
           {std::move(status),
            Text{app.manual ? texts::kManualNote.format() : std::string(), 12}}},
       Row{8,
           {button(texts::kConnect, std::move(connect)),
            button(texts::kDisconnect, when(app.state == EngineState::Connected, M::DisconnectPressed{})),
            button(texts::kSpeedTest, when(!busy(app.state), M::SpeedTestPressed{}))}},
       Row{8,
           {button(texts::kRefresh, M::RefreshPressed{}), button(texts::kSignInAgain, M::SignInAgain{}),
            button(texts::kExit, M::ExitPressed{})}},
       text(texts::kTip, 12)}};
}

// The conditions are independent, so several messages can stand together, in this order; with none
// of them the column is empty.
Widget messages(const App& app) {
  Column column{4, {}};
  if (app.notice) column.children.push_back(Text{texts::kNoticeLine.format(*app.notice), 13});
  if (app.subscription_error) {
    column.children.push_back(Text{texts::kSubscriptionLine.format(*app.subscription_error), 13});
  }
  if (app.auto_update_stopped) column.children.push_back(text(texts::kAutoUpdateStopped, 13));
  if (app.subscription_invalid) {
    column.children.push_back(
        Column{4, {text(texts::kSubscriptionInvalid, 13), button(texts::kSignInAgain, M::SignInAgain{})}});
  }
  return column;
}

// The prompt and the report are also independent. A running test shows its lines with a cancel
// button, which turns disabled once cancellation is requested and disappears when the report is
// finished.
Widget speed_test(const App& app) {
  Column column{6, {}};
  if (app.speed_prompt) {
    column.children.push_back(Column{
        6,
        {Text{*app.speed_prompt, 13},
         Row{8,
             {button(texts::kConfirmSpeedTest, M::SpeedTestConfirmed{}),
              button(texts::kCancel, M::SpeedPromptDismissed{})}}}});
  }
  if (app.speed_report) {
    Column lines{2, {}};
    for (std::string& line : speed_report_lines(*app.speed_report)) lines.children.push_back(Text{std::move(line), 13});
    if (!app.speed_report->finished) {
      lines.children.push_back(
          button(texts::kCancelSpeedTest, when(!app.speed_report->cancelled, M::CancelSpeedTestPressed{})));
    }
    column.children.push_back(std::move(lines));
  }
  return column;
}

Widget node_list(const App& app) {
  if (app.nodes.empty()) return text(texts::kNoNodes, 13);
  Column column{4, {}};
  for (const Node& node : app.nodes) {
    // The line starts with the name.
    const Elide name{0, node.name.size()};
    Widget entry = node.status == NodeStatus::Usable
                       ? Widget(Button{node_line(node), M::ConnectNode{node.name}, 13, name})
                       : Widget(Text{node_line(node), 13, name});
    entry.key = node.name;
    column.children.push_back(std::move(entry));
  }
  return column;
}

Widget traffic(const App& app) {
  const auto lines = traffic_lines(app.usage);
  if (!lines) return text(texts::kNoTraffic, 13);
  return Column{4,
                {Text{texts::kUsedTotal.format(lines->used, lines->total), 13},
                 Text{texts::kExpires.format(lines->expiry), 13}}};
}

Widget settings(const App& app) {
  TextInput period = input(
      texts::kPeriodInput, app.period_input, [](std::string t) -> Message { return M::PeriodChanged{std::move(t)}; },
      M::ApplySettingsPressed{});
  period.width = kSettingsInputWidth;
  TextInput port = input(
      texts::kPortInput, app.port_input, [](std::string t) -> Message { return M::PortChanged{std::move(t)}; },
      M::ApplySettingsPressed{});
  port.width = kSettingsInputWidth;
  return Column{
      6,
      {Row{6, {std::move(period), text(texts::kPeriodHint, 12)}},
       Row{6, {std::move(port), text(texts::kPortHint, 12)}},
       Checkbox{texts::kAutoSelect.format(), app.auto_select,
                [](bool v) -> Message { return M::AutoSelectToggled{v}; }},
       Checkbox{texts::kAutoReconnect.format(), app.auto_reconnect,
                [](bool v) -> Message { return M::AutoReconnectToggled{v}; }},
       Row{8,
           {button(texts::kApplySettings, M::ApplySettingsPressed{}),
            Text{app.settings_error.value_or(std::string()), 12}}}}};
}

}  // namespace

// A manual node "A" without an outbound gives "A (manual)  [-] " and then its status; the brackets
// stay in either case.
std::string node_line(const Node& node) {
  const std::string transport = node.outbound ? fmt::format("{}+{}", to_text(node.outbound->security),
                                                            to_text(node.outbound->network))
                                              : std::string("-");
  return fmt::format("{}{}  [{}] {}", node.name, node.manual ? texts::kManualSuffix.pick() : "", transport,
                     status_text(node.status).pick());
}

Widget view(const App& app) {
  Column window{0, {page(app)}};
  if (auto status = status_line(app)) window.children.push_back(std::move(*status));
  return window;
}

Widget page(const App& app) {
  Column column{10,
                {text(texts::kTitle, 22), language_row(app),
                 app.show_dashboard ? dashboard_view(app) : sign_in_card(app)},
                kPageMargin};
  return Scroll{10, {std::move(column)}};
}

// Whatever page is shown and wherever it is scrolled to, the outcome of the last action is
// in view: the forms that produce most notices sit at the bottom of a long dashboard, and
// the sign-in page has no notice line of its own.
std::optional<Widget> status_line(const App& app) {
  if (!app.notice) return std::nullopt;
  return Column{4, {Rule{}, Text{texts::kNoticeLine.format(*app.notice), 13}}, kPageMargin / 2};
}

Widget sign_in_card(const App& app) {
  const Message submit = M::SignInPressed{};
  TextInput password = input(
      texts::kPassword, app.password, [](std::string t) -> Message { return M::PasswordChanged{std::move(t)}; },
      submit);
  password.masked = true;
  return Column{
      8,
      {text(texts::kSignInTitle, 16),
       input(
           texts::kSitePlaceholder, app.site, [](std::string t) -> Message { return M::SiteChanged{std::move(t)}; },
           submit),
       input(
           texts::kEmail, app.email, [](std::string t) -> Message { return M::EmailChanged{std::move(t)}; }, submit),
       std::move(password),
       Checkbox{texts::kRememberPassword.format(), app.remember,
                [](bool v) -> Message { return M::RememberToggled{v}; }},
       Text{app.sign_in_error.value_or(std::string()), 13}, button(texts::kSignIn, M::SignInPressed{}), Rule{},
       import_subscription_form(app), share_link_form(app)}};
}

Widget import_subscription_form(const App& app) {
  return Column{6,
                {text(texts::kImportTitle, 14), text(texts::kImportHint, 12),
                 input(
                     texts::kImportSite, app.import_site,
                     [](std::string t) -> Message { return M::ImportSiteChanged{std::move(t)}; }, M::ImportPressed{}),
                 input(
                     texts::kImportLink, app.import_link,
                     [](std::string t) -> Message { return M::ImportLinkChanged{std::move(t)}; }, M::ImportPressed{}),
                 button(texts::kImport, M::ImportPressed{})}};
}

Widget share_link_form(const App& app) {
  return Column{6,
                {text(texts::kShareTitle, 14), text(texts::kShareHint, 12),
                 input(
                     texts::kSharePlaceholder, app.share_link,
                     [](std::string t) -> Message { return M::ShareLinkChanged{std::move(t)}; },
                     M::ImportShareLinkPressed{}),
                 button(texts::kImportNode, M::ImportShareLinkPressed{})}};
}

// The section headings are added here and the helpers return just their content, so an empty node
// list or missing traffic still has its heading.
Widget dashboard_view(const App& app) {
  return Column{8,
                {status_and_actions(app), Rule{}, messages(app), speed_test(app), text(texts::kNodes, 14),
                 node_list(app), text(texts::kTraffic, 14), traffic(app), text(texts::kSettings, 14),
                 settings(app), Rule{}, import_subscription_form(app), share_link_form(app)}};
}

}  // namespace qm::app
