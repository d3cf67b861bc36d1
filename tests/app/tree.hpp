#pragma once
// Reads a view tree the way a person scans the window: its controls top to bottom, one
// short line each, and finds a control by its label.

#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/view.hpp"
#include "core/model/overloaded.hpp"

namespace qm::app::test {

// "text 22 quillmarten client", "button 16 Connect (disabled)", "input Email = me@x.io",
// "input Password = pw masked", "checkbox [x] Remember password", "rule".
inline void describe_into(const Widget& widget, std::vector<std::string>& out) {
  std::visit(Overloaded{
                 [&](const Text& t) { out.push_back(fmt::format("text {} {}", t.size, t.text)); },
                 [&](const Button& b) {
                   out.push_back(fmt::format("button {} {}{}", b.size, b.label, b.on_press ? "" : " (disabled)"));
                 },
                 [&](const TextInput& i) {
                   out.push_back(fmt::format("input {} = {}{}{}", i.placeholder, i.value, i.masked ? " masked" : "",
                                             i.width ? fmt::format(" width {}", *i.width) : ""));
                 },
                 [&](const Checkbox& c) {
                   out.push_back(fmt::format("checkbox [{}] {}", c.checked ? "x" : " ", c.label));
                 },
                 [&](const Rule&) { out.push_back("rule"); },
                 [&](const Column& c) {
                   for (const Widget& child : c.children) describe_into(child, out);
                 },
                 [&](const Row& r) {
                   for (const Widget& child : r.children) describe_into(child, out);
                 },
                 [&](const Scroll& s) {
                   for (const Widget& child : s.content) describe_into(child, out);
                 },
             },
             widget.value);
}

inline std::vector<std::string> describe(const Widget& widget) {
  std::vector<std::string> out;
  describe_into(widget, out);
  return out;
}

template <class T>
void collect(const Widget& widget, std::vector<const T*>& out) {
  if (const T* leaf = std::get_if<T>(&widget.value)) out.push_back(leaf);
  const std::vector<Widget>* children = nullptr;
  if (auto* c = std::get_if<Column>(&widget.value)) children = &c->children;
  if (auto* r = std::get_if<Row>(&widget.value)) children = &r->children;
  if (auto* s = std::get_if<Scroll>(&widget.value)) children = &s->content;
  if (children) {
    for (const Widget& child : *children) collect(child, out);
  }
}

// The controls of that kind whose label (or placeholder) is exactly the text.
inline std::vector<const Button*> buttons(const Widget& tree, const std::string& label) {
  std::vector<const Button*> all, found;
  collect(tree, all);
  for (const Button* b : all) {
    if (b->label == label) found.push_back(b);
  }
  return found;
}
inline const TextInput* input(const Widget& tree, const std::string& placeholder) {
  std::vector<const TextInput*> all;
  collect(tree, all);
  for (const TextInput* i : all) {
    if (i->placeholder == placeholder) return i;
  }
  return nullptr;
}
inline const Checkbox* checkbox(const Widget& tree, const std::string& label) {
  std::vector<const Checkbox*> all;
  collect(tree, all);
  for (const Checkbox* c : all) {
    if (c->label == label) return c;
  }
  return nullptr;
}

}  // namespace qm::app::test
