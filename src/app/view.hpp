#pragma once
// What the window shows, as a small tree of plain values that the toolkit layer draws and
// tests read. Built afresh from the state at each drawing, in the language current then.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app.hpp"

namespace qm::app {

inline constexpr int kDefaultTextSize = 16;
// Inputs span the column unless they have a width.
inline constexpr int kSettingsInputWidth = 260;
// The page's inner margin, on every side.
inline constexpr int kPageMargin = 16;

struct Widget;

// The bytes [begin, end) of a label that give way when the label is wider than the window
// (a node's name, which comes from outside and may be any length): they are cut short with
// an ellipsis, and the whole label becomes the control's tooltip. The rest always shows.
struct Elide {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Elide&) const = default;
};

struct Text {
  std::string text{};
  int size = kDefaultTextSize;
  std::optional<Elide> elide{};  // none: the text wraps at the column's width instead
};
struct Button {
  std::string label{};
  std::optional<Message> on_press{};  // none: drawn disabled
  int size = kDefaultTextSize;
  std::optional<Elide> elide{};
};
struct TextInput {
  std::string placeholder{};
  std::string value{};
  Message (*on_input)(std::string text) = nullptr;
  bool masked = false;
  // At least this wide, and wider when its placeholder needs it.
  std::optional<int> width{};
  // What Enter in the field sends: its form's submit button.
  std::optional<Message> on_submit{};
};
struct Checkbox {
  std::string label{};
  bool checked = false;
  Message (*on_toggle)(bool value) = nullptr;
};
// A horizontal line, 1 unit thick, across the column.
struct Rule {};
struct Column {
  int spacing = 0;
  std::vector<Widget> children{};
  int margin = 0;  // on every side
};
struct Row {
  int spacing = 0;
  std::vector<Widget> children{};
};
// A vertically scrollable area holding one child.
struct Scroll {
  int bar_width = 10;
  std::vector<Widget> content{};
};

struct Widget {
  std::variant<Text, Button, TextInput, Checkbox, Rule, Column, Row, Scroll> value;
  // Among the children of one container, what says which widget on screen this one is from
  // one drawing to the next (a node's name), so that it keeps its focus when the list is
  // reordered. Empty: the position says it.
  std::string key{};

  template <class T>
    requires std::is_constructible_v<decltype(value), T>
  Widget(T alternative) : value(std::move(alternative)) {}
};

// The window: the scrollable page (`Scroll`, below), then, outside it and always in view,
// the status line with the newest notice.
Widget view(const App& app);
// The page itself: the title, the language row and the sign-in page or the dashboard.
Widget page(const App& app);
// A rule and "Notice: {}" while there is a notice; nothing otherwise.
std::optional<Widget> status_line(const App& app);
Widget sign_in_card(const App& app);
Widget dashboard_view(const App& app);
Widget import_subscription_form(const App& app);
Widget share_link_form(const App& app);

// "{name}{ (manual)}  [{security}+{network}] {status}", or "-" for the transport of a node
// without an outbound.
std::string node_line(const Node& node);

}  // namespace qm::app
