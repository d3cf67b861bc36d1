#pragma once
// What the app asks of the engine, what the engine reports back, and what the engine's own
// tasks send to its loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/engine_records.hpp"
#include "core/model/node.hpp"
#include "core/model/subscription_parser.hpp"
#include "core/model/time.hpp"

namespace qm {

struct SettingsPatch {
  std::optional<Duration> update_period;
  std::optional<std::uint16_t> local_port;
  std::optional<bool> auto_select;
  std::optional<bool> auto_reconnect;
  bool operator==(const SettingsPatch&) const = default;
};

struct Command {
  struct SignIn {
    std::string site;
    std::string email;
    std::string password;  // a secret: never logged or shown
    bool remember = false;
    bool operator==(const SignIn&) const = default;
  };
  struct ImportSubscription {
    std::string site;
    std::string link;  // a subscription link or a bare token
    bool operator==(const ImportSubscription&) const = default;
  };
  struct ImportShareLink {
    std::string link;
    bool operator==(const ImportShareLink&) const = default;
  };
  struct RefreshSubscription {
    bool operator==(const RefreshSubscription&) const = default;
  };
  struct Connect {
    std::optional<std::string> node;  // none: a speed test chooses
    bool operator==(const Connect&) const = default;
  };
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  struct RequestSpeedTest {
    bool operator==(const RequestSpeedTest&) const = default;
  };
  struct CancelSpeedTest {
    bool operator==(const CancelSpeedTest&) const = default;
  };
  struct ConnectNode {
    std::string name;
    bool operator==(const ConnectNode&) const = default;
  };
  struct QueryStatus {
    bool operator==(const QueryStatus&) const = default;
  };
  struct UpdateSettings {
    SettingsPatch patch;
    bool operator==(const UpdateSettings&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  using Variant = std::variant<SignIn, ImportSubscription, ImportShareLink, RefreshSubscription,
                               Connect, Disconnect, RequestSpeedTest, CancelSpeedTest, ConnectNode,
                               QueryStatus, UpdateSettings, Shutdown>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  Command(T alternative) : value(std::move(alternative)) {}
  bool operator==(const Command&) const = default;
};

struct Event {
  struct SignedIn {
    bool operator==(const SignedIn&) const = default;
  };
  struct SignInFailed {
    SignInError error;
    bool operator==(const SignInFailed&) const = default;
  };
  struct SubscriptionLinkReady {
    std::string url;
    bool operator==(const SubscriptionLinkReady&) const = default;
  };
  struct SubscriptionLinkMissing {
    bool operator==(const SubscriptionLinkMissing&) const = default;
  };
  struct SubscriptionUpdated {
    std::optional<SubscriptionUsage> usage;
    SubscriptionDoc doc;
    bool operator==(const SubscriptionUpdated&) const = default;
  };
  struct NodeList {
    std::vector<Node> nodes;
    bool operator==(const NodeList&) const = default;
  };
  struct EngineStopped {
    bool operator==(const EngineStopped&) const = default;
  };
  struct SubscriptionFailed {
    SubscriptionErrorKind kind;
    bool operator==(const SubscriptionFailed&) const = default;
  };
  struct AutoUpdateStopped {
    bool operator==(const AutoUpdateStopped&) const = default;
  };
  struct SpeedTestPrompt {
    std::string text;  // already in the language current when it was built
    bool operator==(const SpeedTestPrompt&) const = default;
  };
  struct SpeedReport {
    qm::SpeedReport report;
    bool operator==(const SpeedReport&) const = default;
  };
  struct Status {
    EngineStatus status;
    bool operator==(const Status&) const = default;
  };
  struct ConnectFailed {
    ConnectFailure kind;
    bool operator==(const ConnectFailed&) const = default;
  };
  struct Notice {
    std::string text;  // already in the language current when it was built
    bool operator==(const Notice&) const = default;
  };

  using Variant = std::variant<SignedIn, SignInFailed, SubscriptionLinkReady, SubscriptionLinkMissing,
                               SubscriptionUpdated, NodeList, EngineStopped, SubscriptionFailed,
                               AutoUpdateStopped, SpeedTestPrompt, SpeedReport, Status, ConnectFailed,
                               Notice>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  Event(T alternative) : value(std::move(alternative)) {}
  bool operator==(const Event&) const = default;
};

// What a finished speed test hands back to the engine loop.
struct SpeedTestOutcome {
  std::vector<SpeedResult> results;  // in measuring order
  std::vector<NodeProbe> probes;     // one per node measured, same order
  std::optional<SpeedPick> pick;
  bool auto_switch = false;  // the test replaces an invalid current node while connected
  bool cancelled = false;
  // Which test this was: an outcome of a test that is no longer the engine's latest is stale.
  std::uint64_t test_id = 0;
};

struct TaskResult {
  struct SubscriptionFetched {
    std::optional<SubscriptionUsage> usage;
    SubscriptionDoc doc;
  };
  struct SubscriptionFetchFailed {
    std::optional<Duration> retry_in;
    bool stopped = false;
    bool invalid = false;
    SubscriptionErrorKind kind = SubscriptionErrorKind::Unreachable;
  };
  struct SpeedTestFinished {
    std::unique_ptr<SpeedTestOutcome> outcome;
  };

  using Variant = std::variant<SubscriptionFetched, SubscriptionFetchFailed, SpeedTestFinished>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  TaskResult(T alternative) : value(std::move(alternative)) {}
};

}  // namespace qm
