// What a panel or a script can make the headless engine program hold, each figure beside a
// baseline taken in the same run:
//   doc_small_ms / doc_million_ms      a 100-entry / a 1,000,000-entry subscription document
//                                      (3 MB), from the import command to the node list
//                                      (the larger one: to the notice that it was cut)
//   doc_small_hwm_kib / doc_million_hwm_kib   the engine's peak resident memory then
//   doc_largest_ms / doc_largest_hwm_kib      the same for the largest body the panel client
//                                      takes (16 MiB: 5,592,394 entries)
//   doc_general_ms / doc_general_hwm_kib      that body with a number past 64 bits in it,
//                                      which leaves it to the slower general reader
//   line_short_hwm_kib / line_150mb_hwm_kib   its peak after a short line / a 150 MB line
//                                      without an end until the last byte, then answered
//   exit_true_ms / exit_engine_ms      spawning `true` / the engine with its input closed at
//                                      once, until each has exited (median)
//   exit_nonzero                       how many of those engine starts exited with another
//                                      code than 0 (8 side by side at a time)
// Peaks are the kernel's VmHWM of the engine's process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proc_status.hpp"
#include "support/engine_process.hpp"
#include "support/fake_panel.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace qm::test;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 200;
constexpr int kSideBySide = 8;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long peak_kib(pid_t pid) { return qm::bench::proc_status_kib(pid, "VmHWM:"); }

std::string empty_entries(int count, std::string_view first_member = "") {
  std::string document = "{" + std::string(first_member) + R"("version":1,"nodes":[)";
  for (int i = 0; i < count; ++i) document += i == 0 ? "{}" : ",{}";
  return document + "]}";
}

struct Import {
  double ms = -1;
  long peak = -1;
};

// Imports the panel's document in a fresh engine; waits for the notice when `cut`.
Import import_document(const EngineLaunch& launch, FakePanel& panel, bool cut) {
  EngineProcess engine(launch);
  // The first status, whatever it says (the token a former run stored signs it in).
  if (!engine.wait_for_event("status")) return {};
  const auto start = Clock::now();
  engine.send(Json{{"command", "import_subscription"}, {"site", panel.site()}, {"link", FakePanel::kToken}});
  if (!engine.wait_for_event("node_list")) return {};
  if (cut && !engine.wait_for_event("notice")) return {};
  Import result{ms_since(start), peak_kib(engine.pid())};
  engine.send(R"({"command":"shutdown"})");
  engine.wait_for_event("engine_stopped");
  return result;
}

// The engine's peak after one line of `size` bytes and an answered query.
long peak_after_line(const EngineLaunch& launch, std::size_t size) {
  EngineProcess engine(launch);
  if (!engine.wait_for_event("status")) return -1;
  engine.send(std::string(size, 'x'));
  engine.send(R"({"command":"query_status"})");
  if (!engine.wait_for_event("status", std::chrono::minutes(2))) return -1;
  return peak_kib(engine.pid());
}

}  // namespace

int main() {
  TempFolder folder;
  TestPki pki(folder.path());
  PrivateSecretService secrets(folder / "secrets");
  FakePanel panel(pki.identity(KeyKind::EcdsaP256));
  std::filesystem::create_directories(folder / "local");
  EngineLaunch launch;
  launch.program = QM_ENGINE_TEST_PROGRAM;
  launch.args = {"--panel-roots", pki.ca_cert().string()};
  launch.env = {{"LOCALAPPDATA", (folder / "local").string()}, {"QUILLMARTEN_LANG", "en"},
                {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""},
                {"no_proxy", "*"},
                {"DBUS_SESSION_BUS_ADDRESS", secrets.ready() ? secrets.bus_address() : "unix:path=/nonexistent"}};

  panel.set_document(empty_entries(100));
  const Import small = import_document(launch, panel, false);
  panel.set_document(empty_entries(1'000'000));
  const Import million = import_document(launch, panel, true);
  // "{}," per entry, within the 16 MiB body limit with the document's frame.
  panel.set_document(empty_entries(static_cast<int>(((std::size_t{16} << 20) - 32) / 3)));
  const Import largest = import_document(launch, panel, true);
  panel.set_document(empty_entries(static_cast<int>(((std::size_t{16} << 20) - 64) / 3), R"("big":18446744073709551616,)"));
  const Import general = import_document(launch, panel, true);
  if (small.ms < 0 || million.ms < 0 || largest.ms < 0 || general.ms < 0) {
    return std::fprintf(stderr, "an import failed\n"), 1;
  }

  const long line_short = peak_after_line(launch, 100);
  const long line_long = peak_after_line(launch, std::size_t{150} << 20);
  if (line_short < 0 || line_long < 0) return std::fprintf(stderr, "a line was not answered\n"), 1;

  std::vector<double> true_ms, engine_ms;
  int nonzero = 0;
  for (int done = 0; done < kStarts; done += kSideBySide) {
    auto start = Clock::now();
    if (run_program({"true"}) != 0) return 1;
    true_ms.push_back(ms_since(start));
    std::vector<std::unique_ptr<EngineProcess>> engines;
    std::vector<Clock::time_point> starts;
    for (int i = 0; i < kSideBySide; ++i) {
      starts.push_back(Clock::now());
      engines.push_back(std::make_unique<EngineProcess>(launch));
      engines.back()->close_input();
    }
    for (int i = 0; i < kSideBySide; ++i) {
      const auto code = engines[static_cast<std::size_t>(i)]->wait_exit();
      engine_ms.push_back(ms_since(starts[static_cast<std::size_t>(i)]));
      nonzero += code != 0;
    }
  }

  std::printf("%-22s %10s %8s\n", "figure", "value", "ratio");
  std::printf("%-22s %10.1f %8.2f\n", "doc_small_ms", small.ms, 1.0);
  std::printf("%-22s %10.1f %8.2f\n", "doc_million_ms", million.ms, million.ms / small.ms);
  std::printf("%-22s %10ld %8.2f\n", "doc_small_hwm_kib", small.peak, 1.0);
  std::printf("%-22s %10ld %8.2f\n", "doc_million_hwm_kib", million.peak,
              static_cast<double>(million.peak) / static_cast<double>(small.peak));
  std::printf("%-22s %10.1f %8.2f\n", "doc_largest_ms", largest.ms, largest.ms / small.ms);
  std::printf("%-22s %10ld %8.2f\n", "doc_largest_hwm_kib", largest.peak,
              static_cast<double>(largest.peak) / static_cast<double>(small.peak));
  std::printf("%-22s %10.1f %8.2f\n", "doc_general_ms", general.ms, general.ms / small.ms);
  std::printf("%-22s %10ld %8.2f\n", "doc_general_hwm_kib", general.peak,
              static_cast<double>(general.peak) / static_cast<double>(small.peak));
  std::printf("%-22s %10ld %8.2f\n", "line_short_hwm_kib", line_short, 1.0);
  std::printf("%-22s %10ld %8.2f\n", "line_150mb_hwm_kib", line_long,
              static_cast<double>(line_long) / static_cast<double>(line_short));
  std::printf("%-22s %10.1f %8.2f\n", "exit_true_ms", median(true_ms), 1.0);
  std::printf("%-22s %10.1f %8.2f\n", "exit_engine_ms", median(engine_ms), median(engine_ms) / median(true_ms));
  std::printf("%-22s %10d %8s\n", "exit_nonzero", nonzero, "-");
  std::printf("(%d engine starts, %d side by side)\n", kStarts, kSideBySide);
  return nonzero == 0 ? 0 : 1;
}
