#pragma once
// Turning speed-test measurements into decisions: which node to connect to, and the order
// of the lines of the final report. Both are pure; the choice reads the current language.

#include <optional>
#include <span>
#include <vector>

#include "core/model/engine_records.hpp"

namespace qm {

// The latency at or under which a node's throughput decides the choice.
inline constexpr Duration kLowLatency = std::chrono::milliseconds(800);

// The fastest download among the nodes of low latency; failing that, the lowest latency.
// Nothing when no probe has a latency.
std::optional<SpeedPick> choose_node(std::span<const NodeProbe> probes);

// The report order: lower whole-millisecond latency first, then higher throughput; absent
// figures last. A strict weak order for a stable sort.
bool ranks_before(const SpeedResult& a, const SpeedResult& b) noexcept;

// Stable-sorts the results by that order.
void rank_results(std::vector<SpeedResult>& results);

}  // namespace qm
