#pragma once
#include <optional>
#include <asio/any_io_executor.hpp>
#include "core/engine/handle.hpp"
namespace qm::app {
// Builds the seven real port objects and spawns the engine; nothing when the HTTP client cannot be built.
std::optional<EngineHandle> start_engine(asio::any_io_executor executor);
}
