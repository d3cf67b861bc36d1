#pragma once
// What keeps the window from opening, found before Qt is asked: Qt ends the process on a
// missing display instead of returning an error.

#include <optional>
#include <string>

namespace qm::app {

// Why no window can be shown here, or nothing when a display (or a headless Qt platform)
// is there. Reads QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY.
std::optional<std::string> missing_display();

// From here on, a fatal Qt message is written as one "Error: " line and ends the process
// with exit code 1.
void report_fatal_toolkit_errors();
// The toolkit is up: its warnings go to standard error as they come.
void toolkit_started();

}  // namespace qm::app
