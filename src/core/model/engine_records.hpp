#pragma once
// The records that travel in engine events and in the engine's own task results.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/language.hpp"
#include "core/model/time.hpp"

namespace qm {

enum class EngineState : std::uint8_t {
  NotConfigured = 0,
  SignedIn = 1,
  Ready = 2,
  Connecting = 3,
  Connected = 4,
  Failed = 5,
};

struct EngineStatus {
  std::optional<std::string> node;  // only while connected with a current node
  bool manual = false;              // picked by name by the user; false when node is absent
  EngineState state = EngineState::NotConfigured;
  bool operator==(const EngineStatus&) const = default;
};

struct EngineSettings {
  Duration update_period = std::chrono::hours(6);
  std::uint16_t local_port = 10808;
  bool auto_select = true;
  bool auto_reconnect = true;
  bool operator==(const EngineSettings&) const = default;
};

struct SignInError {
  enum class Kind : std::uint8_t { Rejected = 0, Unreachable = 1, WebVerification = 2 };
  Kind kind = Kind::Unreachable;
  std::string message;  // the panel's own text, Rejected only (possibly empty)

  static SignInError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
  static SignInError unreachable() { return {Kind::Unreachable, {}}; }
  static SignInError web_verification() { return {Kind::WebVerification, {}}; }
  // The line shown for it, in the language current now: the panel's message, nothing for
  // an unreachable panel, or the advice to sign in through a browser.
  std::string detail() const;
  bool operator==(const SignInError&) const = default;
};

// SignInError::WebVerification's advice, both forms.
BiText web_verification_text() noexcept;

struct SubscriptionUsage {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> expire;  // Unix seconds
  bool operator==(const SubscriptionUsage&) const = default;
};

enum class SubscriptionErrorKind : std::uint8_t {
  TokenInvalid = 0,
  RateLimited = 1,
  HostMismatch = 2,
  SubtypeRetired = 3,
  Unreachable = 4,
};
BiText text_of(SubscriptionErrorKind kind) noexcept;

enum class ConnectFailure : std::uint8_t {
  NetworkUnreachable = 0,
  HandshakeFailed = 1,
  IncompleteConfiguration = 2,
};
BiText text_of(ConnectFailure kind) noexcept;

struct NodeProbe {
  std::optional<double> throughput_mbps;
  std::string name;
  std::optional<Duration> latency;
  bool operator==(const NodeProbe&) const = default;
};

// Whole milliseconds, rounded down.
constexpr std::uint64_t latency_ms(Duration latency) noexcept {
  return static_cast<std::uint64_t>(latency.count()) / 1'000'000u;
}

struct SpeedResult {
  std::optional<std::uint64_t> latency_ms;
  std::optional<double> throughput_mbps;
  std::string name;
  bool timed_out = false;  // then both figures are absent
  bool operator==(const SpeedResult&) const = default;
};

struct SpeedPick {
  std::string name;
  std::string detail;  // resolved when the pick was made
  bool operator==(const SpeedPick&) const = default;
};

struct SpeedReport {
  std::vector<SpeedResult> results;
  std::optional<SpeedPick> pick;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
  bool cancelled = false;
  bool operator==(const SpeedReport&) const = default;
};

}  // namespace qm
