#include "core/engine/auto_update.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <expected>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <nlohmann/json.hpp>

#include "core/model/language.hpp"
#include "core/model/subscription_parser.hpp"
#include "core/model/utf8.hpp"

namespace qm {

namespace {

void saturating_increment(std::uint32_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// 60 s doubled for each failure after the first, at most an hour.
Duration backoff(std::uint32_t failures) noexcept {
  const std::uint32_t doublings = failures == 0 ? 0 : failures - 1;
  Duration delay = kRetryBase;
  for (std::uint32_t i = 0; i < doublings && delay < kRetryCap; ++i) delay *= 2;
  return std::min(delay, kRetryCap);
}

// Decimal digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Everything the task keeps between wake-ups.
struct AutoUpdateState {
  Instant started_at{};
  Duration period{};
  Duration seen_period{};
  std::optional<Instant> period_base;  // counts the period for automatic fetches
  std::optional<Instant> last_fetch;   // plans the wake-up; never cleared
  std::optional<Instant> retry_at;
  RetryState retry;
};

enum class Wake : std::uint8_t { Shutdown, Go };

// Waits for the first of shutdown, refresh and (when given) the delay. Every branch's
// outcome is looked at, so a shutdown that completes together with another branch is not
// lost to the race.
Task<Wake> wait_for_wake(AutoUpdateHandles& h, std::optional<Duration> delay) {
  using asio::experimental::deferred;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto ex = co_await asio::this_coro::executor;
  bool shutdown = false;
  if (delay) {
    auto [order, e0, shut, e1, refreshed, e2] =
        co_await make_parallel_group(asio::co_spawn(ex, h.shutdown_notify->wait(), deferred),
                                     asio::co_spawn(ex, h.refresh_notify->wait(), deferred),
                                     asio::co_spawn(ex, h.clock->sleep(*delay), deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    shutdown = shut;
  } else {
    auto [order, e0, shut, e1, refreshed] =
        co_await make_parallel_group(asio::co_spawn(ex, h.shutdown_notify->wait(), deferred),
                                     asio::co_spawn(ex, h.refresh_notify->wait(), deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    shutdown = shut;
  }
  co_return shutdown ? Wake::Shutdown : Wake::Go;
}

Task<std::expected<TaskResult::SubscriptionFetched, SubscriptionErrorKind>> fetch_subscription(
    HttpClient& http, std::string url) {
  HttpRequest request{HttpMethod::Get, std::move(url), {}, std::nullopt};
  const auto reply = co_await http.request(std::move(request));
  if (!reply) co_return std::unexpected(SubscriptionErrorKind::Unreachable);
  const std::string text = reply->body_text();
  if (reply->status != 200) co_return std::unexpected(classify_fetch_error(reply->status, text));
  auto doc = parse_subscription(text, ParseContext{});
  if (!doc) co_return std::unexpected(SubscriptionErrorKind::Unreachable);
  co_return TaskResult::SubscriptionFetched{
      parse_subscription_userinfo(header_value(reply->headers, "subscription-userinfo")),
      std::move(*doc)};
}

using Fetched = std::expected<TaskResult::SubscriptionFetched, SubscriptionErrorKind>;

// The fetch, unless a shutdown comes first: then nothing, and the request is abandoned at
// once instead of holding the HTTP client (and the end of the process) until its limit.
Task<std::optional<Fetched>> fetch_unless_shutdown(AutoUpdateHandles& h, std::string url) {
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  auto [order, fetch_error, fetched, wait_error, shutdown] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, fetch_subscription(*h.http, std::move(url)), deferred),
          asio::co_spawn(ex, h.shutdown_notify->wait(), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (fetch_error) std::rethrow_exception(fetch_error);
  co_return std::move(fetched);
}

Task<void> run_auto_update(AutoUpdateHandles& h) {
  AutoUpdateState st;
  st.started_at = co_await h.clock->now();
  st.period = st.seen_period = h.settings->get().update_period;
  // Set when a fetch was due but no URL is stored yet. With nothing ahead on the schedule
  // either, only a notification can change that, so the wait then has no timer rather than
  // turning over at zero delay.
  bool idle = false;

  for (;;) {
    if (const Duration period = h.settings->get().update_period; period != st.seen_period) {
      st.seen_period = st.period = period;
      st.period_base.reset();
      st.retry.reset();
    }
    Instant now = co_await h.clock->now();
    const Duration delay = next_due_delay(st.retry.stopped, st.started_at, now, st.last_fetch,
                                          st.period, st.retry_at);
    const bool nothing_ahead = delay <= Duration::zero() && idle;
    if (co_await wait_for_wake(h, nothing_ahead ? std::nullopt : std::optional(delay)) ==
        Wake::Shutdown) {
      co_return;
    }

    const bool manual = h.refresh_requested->exchange(false);
    now = co_await h.clock->now();
    const bool automatic = !st.retry.stopped && now - st.started_at >= kFirstFetchHoldOff &&
                           (!st.period_base || now - *st.period_base >= st.period);
    const bool retry_allowed = !st.retry_at || now >= *st.retry_at;
    if (manual) {
      // A manual refresh leaves period_base and last_fetch alone: a failed manual fetch is
      // then retried after the delay its report announces.
      st.retry.reset();
      st.retry_at.reset();
    }
    idle = false;
    if (!(automatic && retry_allowed) && !manual) continue;
    auto url = h.subscription_url->get();
    if (!url) {
      idle = true;
      continue;
    }

    auto outcome = co_await fetch_unless_shutdown(h, std::move(*url));
    if (!outcome) co_return;
    Fetched& fetched = *outcome;
    if (fetched) {
      st.period_base = st.last_fetch = now;
      st.retry.reset();
      st.retry_at.reset();
      (void)h.task_tx.try_send(TaskResult{std::move(*fetched)});
      continue;
    }
    const SubscriptionErrorKind kind = fetched.error();
    const RetryDecision decision = st.retry.on_failure(kind);
    TaskResult::SubscriptionFetchFailed report{std::nullopt, false, false, kind};
    switch (decision.kind) {
      case RetryDecision::Kind::RetryAfter:
        st.retry_at = now + decision.delay;
        report.retry_in = decision.delay;
        break;
      case RetryDecision::Kind::Stop: report.stopped = true; break;
      case RetryDecision::Kind::StopInvalid:
        report.stopped = true;
        report.invalid = true;
        break;
    }
    (void)h.task_tx.try_send(TaskResult{report});
  }
}

}  // namespace

RetryDecision RetryState::on_failure(SubscriptionErrorKind kind) {
  switch (kind) {
    case SubscriptionErrorKind::TokenInvalid:
      stopped = true;
      return RetryDecision::stop_invalid();
    case SubscriptionErrorKind::RateLimited: saturating_increment(failures); break;
    case SubscriptionErrorKind::HostMismatch:
    case SubscriptionErrorKind::SubtypeRetired:
    case SubscriptionErrorKind::Unreachable:
      saturating_increment(hard_failures);
      saturating_increment(failures);
      if (hard_failures > 2) {
        stopped = true;
        return RetryDecision::stop();
      }
      break;
  }
  return RetryDecision::retry_after(backoff(failures));
}

SubscriptionErrorKind classify_fetch_error(std::uint16_t status, std::string_view body) {
  if (const auto json = parse_json(body)) {
    const auto code = json_str_member(*json, "error");
    if (code == "token_invalid") return SubscriptionErrorKind::TokenInvalid;
    if (code == "rate_limited") return SubscriptionErrorKind::RateLimited;
    if (code == "host_mismatch") return SubscriptionErrorKind::HostMismatch;
    if (code == "subtype_retired") return SubscriptionErrorKind::SubtypeRetired;
  }
  switch (status) {
    case 403: return SubscriptionErrorKind::HostMismatch;
    case 410: return SubscriptionErrorKind::SubtypeRetired;
    case 429: return SubscriptionErrorKind::RateLimited;
    default: return SubscriptionErrorKind::Unreachable;
  }
}

std::optional<SubscriptionUsage> parse_subscription_userinfo(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  SubscriptionUsage usage;
  bool any = false;
  std::string_view rest = *value;
  for (;;) {
    const auto semicolon = rest.find(';');
    const std::string_view part = rest.substr(0, semicolon);
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      const std::string_view key = trim_unicode(part.substr(0, eq));
      const auto number = parse_counter(trim_unicode(part.substr(eq + 1)));
      if (number) {
        std::uint64_t* slot = key == "upload"     ? &usage.upload
                              : key == "download" ? &usage.download
                              : key == "total"    ? &usage.total
                                                  : nullptr;
        if (slot) {
          *slot = *number;
          any = true;
        } else if (key == "expire") {
          usage.expire = *number;
          any = true;
        }
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (!any) return std::nullopt;
  return usage;
}

Duration next_due_delay(bool stopped, Instant started_at, Instant now,
                        std::optional<Instant> last_fetch, Duration period,
                        std::optional<Instant> retry_at) {
  if (stopped) return kStoppedWakeInterval;
  std::optional<Instant> soonest;
  const auto consider = [&](Instant at) {
    if (at > now && (!soonest || at < *soonest)) soonest = at;
  };
  consider(started_at + kFirstFetchHoldOff);
  if (last_fetch) consider(*last_fetch + period);
  if (retry_at) consider(*retry_at);
  return soonest ? *soonest - now : Duration::zero();
}

Task<void> auto_update_task(AutoUpdateHandles handles) {
  try {
    // Its races start their sides on a strand of the task's own: Asio 1.22's race must have
    // finished starting them before one of them may complete.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_auto_update(handles), asio::use_awaitable);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarten: subscription auto-update stopped: %s\n", e.what());
  }
}

}  // namespace qm
