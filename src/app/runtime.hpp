#pragma once
// The run time the window's background work runs on: the engine, its tasks, the stream of
// engine events and the exit timer. Qt's main thread never runs it.

#include <memory>

#include "core/run/runtime.hpp"

namespace qm::app {

// The one place the window's run time is made; its context 0 is the engine's home.
std::unique_ptr<Runtime> make_runtime();

}  // namespace qm::app
