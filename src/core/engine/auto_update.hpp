#pragma once
// The background task that keeps the subscription fresh: it fetches the stored subscription
// URL on its own schedule (never in its first minute, once a period after the last success,
// with a back-off after failures, at once on request) and reports each outcome to the engine
// loop as a TaskResult. The schedule's decisions are pure functions below the task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/engine/messages.hpp"
#include "core/engine/shared.hpp"
#include "core/model/engine_records.hpp"
#include "core/model/time.hpp"
#include "core/ports/ports.hpp"
#include "core/run/channels.hpp"
#include "core/run/notification.hpp"

namespace qm {

// ---- Schedule ----

inline constexpr Duration kFirstFetchHoldOff = std::chrono::seconds(60);
inline constexpr Duration kStoppedWakeInterval = std::chrono::seconds(3600);
inline constexpr Duration kRetryBase = std::chrono::seconds(60);
inline constexpr Duration kRetryCap = std::chrono::seconds(3600);

struct RetryDecision {
  enum class Kind : std::uint8_t { RetryAfter, Stop, StopInvalid };
  Kind kind = Kind::RetryAfter;
  Duration delay{};  // RetryAfter only

  static RetryDecision retry_after(Duration d) { return {Kind::RetryAfter, d}; }
  static RetryDecision stop() { return {Kind::Stop, {}}; }
  static RetryDecision stop_invalid() { return {Kind::StopInvalid, {}}; }
  bool operator==(const RetryDecision&) const = default;
};

struct RetryState {
  std::uint32_t failures = 0;       // consecutive failures of any kind but TokenInvalid
  std::uint32_t hard_failures = 0;  // consecutive HostMismatch, SubtypeRetired, Unreachable
  bool stopped = false;             // automatic fetching has given up

  // Counts the failure and decides: back off 60, 120, 240, ... 3600 s; stop on the third
  // hard failure in a row; stop at once on an invalid token. Counters saturate.
  RetryDecision on_failure(SubscriptionErrorKind kind);
  // A success, a manual refresh or a new period starts the bookkeeping afresh.
  void reset() { *this = RetryState{}; }
  bool operator==(const RetryState&) const = default;
};

// The panel's "error" code when the body carries a known one, else judged by the status.
SubscriptionErrorKind classify_fetch_error(std::uint16_t status, std::string_view body);

// The "subscription-userinfo" header: "upload=1; download=2; total=3; expire=4".
std::optional<SubscriptionUsage> parse_subscription_userinfo(std::optional<std::string_view> value);

// How long to sleep before the next look: until the first of the end of the first minute,
// one period after the last fetch, and the retry time, counting only those still ahead;
// an hour when stopped; zero when nothing lies ahead.
Duration next_due_delay(bool stopped, Instant started_at, Instant now,
                        std::optional<Instant> last_fetch, Duration period,
                        std::optional<Instant> retry_at);

// ---- The task ----

struct AutoUpdateHandles {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock;
  SharedSettings settings;
  SharedUrl subscription_url;  // the full subscription URL; empty until one is stored
  // Raised by the engine: a refresh (with refresh_requested set first), a new link, a
  // changed period (without the flag).
  std::shared_ptr<Notification> refresh_notify;
  std::shared_ptr<Notification> shutdown_notify;  // ends the task
  SharedFlag refresh_requested;
  MpscSender<TaskResult> task_tx;
};

// Runs until shutdown_notify is raised; a fetch under way is finished first. Reports go to
// task_tx; a closed channel drops them.
Task<void> auto_update_task(AutoUpdateHandles handles);

}  // namespace qm
