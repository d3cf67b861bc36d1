#pragma once
// The one window: draws App::view with Qt Widgets, turns what the user does into messages,
// and hands them to the runner, which carries out what the update asks for; closing the
// window is left to it here. Everything here runs on Qt's main thread; the engine and the
// timers run on the run time, and what they deliver is queued to it.

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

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

 private:
  using Handler = std::variant<std::optional<Message>, Message (*)(std::string), Message (*)(bool)>;
  struct Gate;

  void render();
  void close_window(const Effect::CloseWindow& close);
  // The widget on screen for one tree node: `current` updated in place when it is of the
  // same kind, else a new one. Children of a row are laid out side by side.
  QWidget* reconcile(QWidget* current, const Widget& widget, bool in_row = false);
  void reconcile_children(QWidget* container, const std::vector<Widget>& children, bool in_row = false);
  void discard(QWidget* widget);
  void on_signal(QObject* sender, const std::string* text, std::optional<bool> checked);

  WindowId id_;
  std::shared_ptr<Gate> gate_;
  std::optional<Runner> runner_;
  QScrollArea* scroll_ = nullptr;
  std::unordered_map<QObject*, Handler> handlers_;
  bool closing_ = false;
};

}  // namespace qm::app
