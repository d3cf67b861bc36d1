#include "core/engine/node_choice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {
namespace {

constexpr BiText kNoLowLatency{"Latency fallback (no low-latency node)",
                               "بازگشت به تأخیر (نود کمتأخیر وجود ندارد)"};
constexpr BiText kThroughputFailed{"Latency fallback (throughput test failed)",
                                   "بازگشت به تأخیر (تست سرعت ناموفق بود)"};
// The rate with exactly one decimal ("{:.1f}": fmt's bare "{:.1}" would mean one significant digit).
constexpr BiText kByThroughput{"{}: latency {}ms / throughput {:.1f}Mbps",
                               "{}: تأخیر {} میلیثانیه / سرعت {:.1f}Mbps"};

constexpr auto kNoLatency = std::numeric_limits<std::uint64_t>::max();
constexpr auto kNoThroughput = -std::numeric_limits<double>::infinity();

SpeedPick fallback(std::span<const NodeProbe> probes, BiText reason) {
  const NodeProbe* best = nullptr;
  for (const auto& p : probes) {
    if (p.latency && (!best || *p.latency < *best->latency)) best = &p;
  }
  // The caller has seen at least one probe with a latency.
  return {best->name, fmt::format("{}: {}", best->name, reason.pick())};
}

}  // namespace

std::optional<SpeedPick> choose_node(std::span<const NodeProbe> probes) {
  if (std::none_of(probes.begin(), probes.end(), [](const NodeProbe& p) { return p.latency.has_value(); })) {
    return std::nullopt;
  }
  bool any_candidate = false;
  const NodeProbe* fastest = nullptr;
  for (const auto& p : probes) {
    if (!p.latency || *p.latency > kLowLatency) continue;
    any_candidate = true;
    if (!p.throughput_mbps || !std::isfinite(*p.throughput_mbps)) continue;
    if (!fastest || *p.throughput_mbps > *fastest->throughput_mbps) fastest = &p;
  }
  if (!any_candidate) return fallback(probes, kNoLowLatency);
  if (!fastest) return fallback(probes, kThroughputFailed);
  return SpeedPick{fastest->name, kByThroughput.format(fastest->name, latency_ms(*fastest->latency),
                                                       *fastest->throughput_mbps)};
}

bool ranks_before(const SpeedResult& a, const SpeedResult& b) noexcept {
  // NaN would break the strict weak order a sort relies on; it ranks as no figure.
  const auto rate = [](const SpeedResult& r) {
    const double v = r.throughput_mbps.value_or(kNoThroughput);
    return std::isnan(v) ? kNoThroughput : v;
  };
  const auto la = a.latency_ms.value_or(kNoLatency);
  const auto lb = b.latency_ms.value_or(kNoLatency);
  if (la != lb) return la < lb;
  return rate(a) > rate(b);
}

void rank_results(std::vector<SpeedResult>& results) {
  std::stable_sort(results.begin(), results.end(), ranks_before);
}

}  // namespace qm
