// quillmarten's entry point: the data folder, the language, then the one window. The
// command line is not read.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>

#ifdef QM_WINDOW_TEST_HOOKS
#include <fstream>
#include <iterator>
#include <string>
#endif

#include "app/data_folder.hpp"
#include "app/qt/platform_check.hpp"
#include "app/qt/window.hpp"
#include "app/runtime.hpp"
#include "app/wiring.hpp"
#include "core/model/language.hpp"

int main(int, char** argv) {
  // Before any text exists, so the window and the engine start in the same language; finding
  // the language file creates the data folder.
  qm::set_language(qm::app::startup_language(qm::app::language_file_path()));

  if (const auto problem = qm::app::missing_display()) {
    std::fprintf(stderr, "Error: %s\n", problem->c_str());
    return 1;
  }
  qm::app::report_fatal_toolkit_errors();

  // Qt reads options such as -platform from its arguments: it gets the program name only.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  qm::app::toolkit_started();
  QFont font = QApplication::font();
#ifdef _WIN32
  // Named, so the window does not depend on what a machine maps its default face to (wine
  // maps it to a serif). Segoe UI and Tahoma carry Persian on Windows; the free faces after
  // them are for machines without either. Qt takes each letter from the first that has it.
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"), QStringLiteral("Noto Sans"),
                    QStringLiteral("Noto Sans Arabic"), QStringLiteral("DejaVu Sans")});
#endif
  font.setPixelSize(qm::app::kDefaultTextSize);
  QApplication::setFont(font);

  qm::app::WiringOptions options;
#ifdef QM_WINDOW_TEST_HOOKS
  // The test build only (the product has no such setting at all, so no environment can make
  // it trust another authority): the panel's test authority from the file named by
  // QM_TEST_PANEL_ROOTS, and a speed test that never leaves the machine (a loopback port
  // where nothing listens).
  if (const char* roots = std::getenv("QM_TEST_PANEL_ROOTS")) {
    std::ifstream file(roots, std::ios::binary);
    options.panel_roots_pem = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  options.speed_test_server.host = "127.0.0.1";
  options.speed_test_server.port = 9;
#endif

  auto runtime = qm::app::make_runtime();
  // The engine on the whole run time, so each proxied connection gets a thread of its own
  // rather than all of them sharing the engine's.
  std::vector<std::weak_ptr<void>> ports;
  const qm::app::StartEngine start_engine = [&](asio::any_io_executor) -> std::optional<qm::EngineHandle> {
    auto started = qm::app::start_engine(*runtime, std::move(options));
    if (!started) return std::nullopt;
    ports = std::move(started->ports);
    return std::move(started->handle);
  };
  int result = 0;
  {
    qm::app::Window window(start_engine, runtime->executor());
    window.show();
    result = application.exec();
  }
  const int status = result == 0 ? 0 : 1;
  // A task of the engine may still be finishing an operation (a blocking system call, a
  // speed test): the run time goes only once the port objects are let go, else the
  // process ends as is, at most kPortsReleaseLimit after the window.
  // (_Exit rather than quick_exit, which the Windows C run time lacks; nothing is registered
  // with at_quick_exit, so the two do the same.)
  if (!qm::app::wait_for_ports_released(ports, qm::app::kPortsReleaseLimit)) std::_Exit(status);
  runtime.reset();
  return status;
}
