#pragma once
// The one window: draws App::view with Qt Widgets, turns what the user does into messages,
// and hands them to the runner, which carries out what the update asks for; closing the
// window is left to it here. Everything here runs on Qt's main thread; the engine and the
// timers run on the run time, and what they deliver is queued to it.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <QWidget>

#include "app/app.hpp"
#include "app/boot.hpp"
#include "app/runner.hpp"
#include "app/view.hpp"

class QScrollArea;
class QCloseEvent;

namespace qm::app {

class Window final : public QWidget {
 public:
  // Boots the window: starts the engine through `start_engine` and its event stream on the
  // run time behind `executor`, which must outlive the window's last delivery.
  Window(const StartEngine& start_engine, asio::any_io_executor executor,
         std::chrono::steady_clock::duration exit_wait = kExitWait);
  ~Window() override;

  // One message through the runner, then a redraw and the closing it asked for.
  void dispatch(Message message);
  const App& app() const { return runner_->app(); }
  WindowId id() const { return id_; }
  // Hands a message to dispatch on the main thread, from any thread, in call order.
  Deliver deliverer();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Watches the page's viewport: a new width fits the labels to it again.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Handler = std::variant<std::optional<Message>, Message (*)(std::string), Message (*)(bool)>;
  struct Gate;
  // A label fitted to the page's width: the whole text, and the part that gives way when it
  // does not fit; with none, the label is broken into lines at its spaces instead (a
  // checkbox, which Qt cannot wrap itself).
  struct Fitted {
    std::string text;
    std::optional<Elide> elide;
  };

  void render();
  void close_window(const Effect::CloseWindow& close);
  // The widget on screen for one tree node: `current` updated in place when it is of the
  // same kind, else a new one. Children of a row are laid out side by side.
  QWidget* reconcile(QWidget* current, const Widget& widget, bool in_row = false);
  // By position, or by key where the children have keys.
  void reconcile_children(QWidget* container, std::span<const Widget> children, bool in_row = false);
  void reconcile_keyed(QWidget* container, std::span<const Widget> children, bool in_row);
  void discard(QWidget* widget);
  void on_signal(QObject* sender, const std::string* text, std::optional<bool> checked);
  void on_submit(QObject* sender);
  // Every fitted label set for the page's present width.
  void fit_to_width();
  void fit(QWidget* widget, const Fitted& label, int column_width);
  // The label's text, fitted to the width when part of it may give way.
  void set_text(QWidget* widget, const std::string& text, std::optional<Elide> elide);
  // Tab follows the page as it is drawn: top to bottom, and across each row in the
  // language's reading direction.
  void chain_tabs();

  WindowId id_;
  std::shared_ptr<Gate> gate_;
  std::optional<Runner> runner_;
  QScrollArea* scroll_ = nullptr;
  QWidget* below_ = nullptr;  // under the page, always in view: the status line
  std::unordered_map<QObject*, Handler> handlers_;
  std::unordered_map<QObject*, Message> submits_;
  std::unordered_map<QWidget*, Fitted> fitted_;
  bool widgets_moved_ = false;  // since the tab chain was last made
  bool closing_ = false;
};

}  // namespace qm::app
