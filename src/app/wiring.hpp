#pragma once
// The real wiring on the program's run time (the window and the headless engine program), and
// the two things a test run of it changes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/handle.hpp"
#include "core/run/runtime.hpp"
#include "core/speed_test/speed_test.hpp"

namespace qm::app {

struct WiringOptions {
  // PEM authorities the panel client trusts instead of its built-in public roots.
  std::optional<std::string> panel_roots_pem;
  // Where the speed test downloads from.
  SpeedTestServer speed_test_server;
};

struct StartedEngine {
  EngineHandle handle;
  // Every one expires once the engine and each task of it have let go of the port objects:
  // only then may the run time go without destroying an operation still in flight.
  std::vector<std::weak_ptr<void>> ports;
};

// The engine on the run time: its loop on context 0, each proxy client and speed test on
// the next context. Nothing when the HTTP client cannot be built.
std::optional<StartedEngine> start_engine(Runtime& runtime, WiringOptions options);

// Waits until the engine and every task of it have let go of the port objects, so that the
// run time can go without destroying an operation still in flight. False when something
// still holds one at `limit`: the caller then ends the process without tearing the run time
// down.
bool wait_for_ports_released(const std::vector<std::weak_ptr<void>>& ports, std::chrono::milliseconds limit);

// How long the process may outlive its window. The shutdown cuts short what the engine is
// doing and the auto-update abandons a fetch in flight, so the ports are let go within
// moments; what can still hold one is a blocking system call finishing (a registry or
// credential-store call) or a speed test downloading, which the process does not wait for.
inline constexpr std::chrono::seconds kPortsReleaseLimit{3};

}  // namespace qm::app
