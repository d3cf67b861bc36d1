#pragma once
#include <chrono>

namespace qm {
// Durations are exact to the nanosecond; instants come from the monotonic clock and are never shown.
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
}  // namespace qm
