#pragma once
// The few pieces of engine state that its own tasks share with it. Everything else the
// engine owns alone.

#include <memory>
#include <optional>
#include <string>

#include "core/model/engine_records.hpp"
#include "core/run/guarded.hpp"

namespace qm {

using SharedSettings = std::shared_ptr<Guarded<EngineSettings>>;
using SharedUrl = std::shared_ptr<Guarded<std::optional<std::string>>>;

}  // namespace qm
