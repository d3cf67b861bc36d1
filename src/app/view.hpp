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

struct Widget;

struct Text {
  std::string text{};
  int size = kDefaultTextSize;
};
struct Button {
  std::string label{};
  std::optional<Message> on_press{};  // none: drawn disabled
  int size = kDefaultTextSize;
};
struct TextInput {
  std::string placeholder{};
  std::string value{};
  Message (*on_input)(std::string text) = nullptr;
  bool masked = false;
  std::optional<int> width{};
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

  template <class T>
    requires std::is_constructible_v<decltype(value), T>
  Widget(T alternative) : value(std::move(alternative)) {}
};

Widget view(const App& app);
Widget sign_in_card(const App& app);
Widget dashboard_view(const App& app);
Widget import_subscription_form(const App& app);
Widget share_link_form(const App& app);

// "{name}{ (manual)}  [{security}+{network}] {status}", or "-" for the transport of a node
// without an outbound.
std::string node_line(const Node& node);

}  // namespace qm::app
