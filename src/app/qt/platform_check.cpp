#include "app/qt/platform_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QtGlobal>

namespace qm::app {

namespace {

#if !defined(_WIN32) && !defined(__APPLE__)
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
#endif

// Until the window is up, Qt's warnings are kept: when a fatal message follows, they are the
// first half of its description ("could not connect to display :1").
bool window_up = false;
QByteArrayList held_warnings;

void fatal_as_error_line(QtMsgType type, const QMessageLogContext&, const QString& message) {
  QByteArray text = message.toLocal8Bit();
  if (type != QtFatalMsg) {
    if (window_up) {
      std::fprintf(stderr, "%s\n", text.constData());
    } else {
      held_warnings.append(text.trimmed());
    }
    return;
  }
  held_warnings.append(text);
  // Joined and stripped of line breaks, so the whole failure stays on one line.
  text = held_warnings.join("; ");
  text.replace('\n', ' ');
  std::fprintf(stderr, "Error: %s\n", text.simplified().constData());
  std::fflush(stderr);
  // Ends the process here with code 1, without running destructors or exit handlers; returning
  // would let Qt abort.
  std::_Exit(1);
}

}  // namespace

std::optional<std::string> missing_display() {
#if defined(_WIN32) || defined(__APPLE__)
  return std::nullopt;
#else
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view name = platform ? platform : "";
  if (name.starts_with("wayland")) {
    if (set("WAYLAND_DISPLAY")) return std::nullopt;
    // The variable that is missing is Wayland's own; Xvfb serves only the X platform.
    return std::string(
        "no display to open the window on (WAYLAND_DISPLAY is not set); to see it without a screen, run "
        "it under Xvfb: QT_QPA_PLATFORM=xcb xvfb-run -a ./setup.sh run");
  }
  if (!name.empty() && !name.starts_with("xcb")) return std::nullopt;  // offscreen, vnc, eglfs...: Qt says why
  if (set("DISPLAY") || (name.empty() && set("WAYLAND_DISPLAY"))) return std::nullopt;
  return std::string(
      "no display to open the window on (DISPLAY is not set); to see it without a screen, run it "
      "under Xvfb: xvfb-run -a ./setup.sh run");
#endif
}

void report_fatal_toolkit_errors() { qInstallMessageHandler(fatal_as_error_line); }

void toolkit_started() {
  for (const QByteArray& warning : held_warnings) std::fprintf(stderr, "%s\n", warning.constData());
  // Emptied so that a later fatal line does not repeat warnings already printed.
  held_warnings.clear();
  window_up = true;
}

}  // namespace qm::app
