#pragma once
// The two things a test run of the real wiring changes, and nothing a user can reach: the
// product's own callers use start_engine(executor) from wiring.hpp, which takes neither.

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/engine/handle.hpp"
#include "core/engine/speed.hpp"

namespace qm::app {

struct WiringOptions {
  // PEM authorities the panel client trusts instead of its built-in public roots.
  std::optional<std::string> panel_roots_pem;
  // Where the speed test downloads from.
  SpeedTestServer speed_test_server;
};

std::optional<EngineHandle> start_engine(asio::any_io_executor executor, WiringOptions options);

}  // namespace qm::app
