// qm-exit-scene SHARE_LINK SILENT_SITE: the program's own start-up and end, as main.cpp has
// them (the real engine wiring on the real run time, the window, then the wait for the
// port objects), with the window driven by hand under the offscreen platform: it imports
// the node of the share link and connects to it, gets the engine stuck in a sign-in to a
// panel that never answers with 64 more commands waiting, then presses Exit. Reports each
// step as one JSON line on standard output ({"event": "connected"}, ...); a step that does
// not come gives {"event": "failed", "what": ...} and exit code 2.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/qt/window.hpp"
#include "app/runtime.hpp"
#include "app/wiring.hpp"
#include "core/model/language.hpp"

namespace {

using qm::app::Window;

void report(const char* event) {
  std::printf("{\"event\": \"%s\"}\n", event);
  std::fflush(stdout);
}

[[noreturn]] void fail(const char* what) {
  std::printf("{\"event\": \"failed\", \"what\": \"%s\"}\n", what);
  std::fflush(stdout);
  std::_Exit(2);
}

template <class T>
T* find(QWidget& root, const QString& text) {
  for (T* widget : root.findChildren<T*>()) {
    if (!widget->isVisible()) continue;
    if constexpr (std::is_same_v<T, QLineEdit>) {
      if (widget->placeholderText() == text) return widget;
    } else {
      if (widget->text() == text) return widget;
    }
  }
  return nullptr;
}

// A second sender of the engine's commands, as the window's own: a test's way to queue more
// than a user can click. Let go before Exit, so the window's is again the only one.
std::optional<qm::CommandSender> test_commands;

void drive(Window& w, const std::string& share_link, const std::string& silent_site) {
  QLineEdit* link = find<QLineEdit>(w, "vless://uuid@host:port?...#node-name");
  if (!link) fail("no share-link field");
  QTest::keyClicks(link, QString::fromStdString(share_link));
  QTest::keyClick(link, Qt::Key_Return);
  QPushButton* node = nullptr;
  if (!QTest::qWaitFor([&] { return (node = find<QPushButton>(w, "exit-node (manual)  [reality+tcp] Usable")); },
                       20000)) {
    fail("the imported node is not listed");
  }
  QTest::mouseClick(node, Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return w.app().state == qm::EngineState::Connected; }, 30000)) fail("not connected");
  report("connected");

  // A sign-in the panel never answers keeps the engine busy (the window has sent it from
  // the sign-in page before the user came back), and 64 more commands wait behind it: an
  // engine that is not stuck would take them at once, so the channel is filled until it
  // stays full.
  if (!test_commands) fail("no engine");
  qm::CommandSender& commands = *test_commands;
  if (!commands.try_send(qm::Command::SignIn{silent_site, "me@x.io", "pw", false})) fail("sign-in refused");
  const bool stuck = QTest::qWaitFor(
      [&] {
        while (commands.try_send(qm::Command::QueryStatus{})) {
        }
        QTest::qWait(100);
        return !commands.try_send(qm::Command::QueryStatus{});
      },
      10000);
  if (!stuck) fail("the engine is not held by the sign-in");
  QTest::mouseClick(find<QPushButton>(w, "Refresh subscription"), Qt::LeftButton);
  if (!find<QLabel>(w, "Notice: Too many operations; try again shortly")) fail("no full-channel notice");
  report("queue_full");

  QPushButton* exit = find<QPushButton>(w, "Exit");
  if (!exit) fail("no Exit button");
  test_commands.reset();
  report("exit_pressed");
  QTest::mouseClick(exit, Qt::LeftButton);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qm-exit-scene SHARE_LINK SILENT_SITE\n");
    return 2;
  }
  const std::string share_link = argv[1];
  const std::string silent_site = argv[2];
  qm::set_language(qm::Language::English);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);

  // From here on as main.cpp does it.
  auto runtime = qm::app::make_runtime();
  std::vector<std::weak_ptr<void>> ports;
  const qm::app::StartEngine start_engine = [&](asio::any_io_executor) -> std::optional<qm::EngineHandle> {
    // A speed test, which this scene never starts, would stay on the machine.
    qm::app::WiringOptions options;
    options.speed_test_server.host = "127.0.0.1";
    options.speed_test_server.port = 9;
    auto started = qm::app::start_engine(*runtime, std::move(options));
    if (!started) return std::nullopt;
    ports = std::move(started->ports);
    test_commands = started->handle.command_tx;
    return std::move(started->handle);
  };
  int result = 0;
  {
    Window window(start_engine, runtime->executor());
    window.show();
    QTimer::singleShot(0, &window, [&] { drive(window, share_link, silent_site); });
    result = application.exec();
  }
  report("window_closed");
  const int status = result == 0 ? 0 : 1;
  if (!qm::app::wait_for_ports_released(ports, qm::app::kPortsReleaseLimit)) std::_Exit(status);
  runtime.reset();
  return status;
}
