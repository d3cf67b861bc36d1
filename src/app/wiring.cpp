#include "app/wiring.hpp"

namespace qm::app {

// Until the real port objects are joined up here, the window runs without an engine.
std::optional<EngineHandle> start_engine(asio::any_io_executor) { return std::nullopt; }

}  // namespace qm::app
