// The program itself, started where no window can open: one "Error: " line and exit code 1
// instead of the toolkit's abort.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace {

struct Outcome {
  std::string output;
  int exit_code = -1;
};

Outcome run(const std::string& environment) {
  const std::string command = environment + " " QM_PROGRAM " 2>&1";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) outcome.output += buffer.data();
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

TEST(EntryPoint, WithoutADisplayItSaysWhichIsMissingAndHowToSeeTheWindow) {
  struct Case {
    const char* environment;
    const char* line;
  };
  const Case cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM",
       "Error: no display to open the window on (DISPLAY is not set); to see it without a screen, run it under "
       "Xvfb: xvfb-run -a ./setup.sh run\n"},
      {"env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb",
       "Error: no display to open the window on (DISPLAY is not set); to see it without a screen, run it under "
       "Xvfb: xvfb-run -a ./setup.sh run\n"},
      // An X display is no use to the Wayland platform.
      {"env -u WAYLAND_DISPLAY DISPLAY=:0 QT_QPA_PLATFORM=wayland",
       "Error: no display to open the window on (WAYLAND_DISPLAY is not set); to see it without a screen, run it "
       "under Xvfb: QT_QPA_PLATFORM=xcb xvfb-run -a ./setup.sh run\n"},
  };
  for (const Case& c : cases) {
    qm::test::TempFolder data;
    const Outcome outcome = run(std::string(c.environment) + " LOCALAPPDATA=" + data.path().string());
    EXPECT_EQ(outcome.exit_code, 1) << c.environment;
    EXPECT_EQ(outcome.output, c.line) << c.environment;
    // The data folder exists before the window is tried.
    EXPECT_TRUE(std::filesystem::is_directory(data / "quillmarten")) << c.environment;
  }
}

TEST(EntryPoint, AToolkitFailureBecomesOneErrorLine) {
  qm::test::TempFolder data;
  // A display that is not there: Qt gives up, and says why.
  const Outcome outcome = run("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:9999 LOCALAPPDATA=" +
                              data.path().string());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_THAT(outcome.output, ::testing::StartsWith("Error: "));
  EXPECT_THAT(outcome.output, ::testing::HasSubstr(":9999"));
  EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << outcome.output;
}

}  // namespace
