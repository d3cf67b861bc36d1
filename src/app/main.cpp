// quillmarten's entry point: the data folder, the language, then the one window. The
// command line is not read.
#include <cstdio>
#include <memory>

#include <QApplication>

#include "app/data_folder.hpp"
#include "app/qt/platform_check.hpp"
#include "app/qt/window.hpp"
#include "app/runtime.hpp"
#include "app/wiring.hpp"
#include "core/language.hpp"

int main(int, char** argv) {
  // Creates the data folder; the language file sits beside the journal.
  const std::filesystem::path journal = qm::app::journal_path();
  // Before any text exists, so the window and the engine start in the same language.
  qm::set_language(qm::app::startup_language(std::filesystem::path(journal).replace_filename("language.txt")));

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
  font.setPixelSize(qm::app::kDefaultTextSize);
  QApplication::setFont(font);

  auto runtime = qm::app::make_runtime();
  int result = 0;
  {
    qm::app::Window window(qm::app::start_engine, runtime->executor());
    window.show();
    result = application.exec();
  }
  runtime.reset();
  return result == 0 ? 0 : 1;
}
