/*
 * Builds a default-constructed Runtime on the heap, owned by the caller.
 */
#include "app/runtime.hpp"

namespace qm::app {

std::unique_ptr<Runtime> make_runtime() { return std::make_unique<Runtime>(); }

}  // namespace qm::app
