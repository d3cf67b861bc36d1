#include "app/engine_lines.hpp"

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/overloaded.hpp"

namespace qm::app {

namespace {

using nlohmann::json;

// Thrown by the readers and by command_of, and caught only in parse_command_line. It does not
// derive from std::exception, so a handler for that type would not see it.
struct LineError {
  std::string text;
};

// Member readers: each checks the type, and a missing required member is an error.
class Members {
 public:
  // Keeps a reference, not a copy: the parsed object must outlive this reader.
  explicit Members(const json& object) : object_(object) {}

  std::string text(const char* name) const {
    const json& value = required(name);
    if (!value.is_string()) throw LineError{fmt::format("\"{}\" must be a string", name)};
    return value.get<std::string>();
  }
  std::optional<std::string> optional_text(const char* name) const {
    // An explicit null counts as absent here, whereas a required member that is null fails its
    // type check.
    if (!present(name)) return std::nullopt;
    return text(name);
  }
  bool flag(const char* name) const {
    const json& value = required(name);
    if (!value.is_boolean()) throw LineError{fmt::format("\"{}\" must be true or false", name)};
    return value.get<bool>();
  }
  std::optional<bool> optional_flag(const char* name) const {
    if (!present(name)) return std::nullopt;
    return flag(name);
  }
  std::optional<std::uint16_t> optional_port(const char* name) const {
    if (!present(name)) return std::nullopt;
    const json& value = object_.at(name);
    // The range is tested on the 64-bit value before narrowing, otherwise 65536 would wrap to 0.
    // Negative numbers and fractions are not unsigned in the parser's eyes, so -1 and 80.0 are
    // both refused; 0 passes.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
      throw LineError{fmt::format("\"{}\" must be a whole number from 0 to 65535", name)};
    }
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  std::optional<Duration> optional_seconds(const char* name) const {
    if (!present(name)) return std::nullopt;
    const json& value = object_.at(name);
    // Up to about 292 years fits the nanosecond count.
    constexpr double kLongest = 9.2e9;
    // The limit keeps the multiplication below in range: 9.2e9 seconds is 9.2e18 nanoseconds, just
    // under the signed 64-bit maximum of about 9.22e18.
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > kLongest) {
      throw LineError{fmt::format("\"{}\" must be a number of seconds, not negative", name)};
    }
    // Whole seconds skip floating point and stay exact. A fraction takes the next line, where 0.5
    // becomes 500000000 nanoseconds, rounded to the nearest one.
    if (value.is_number_unsigned()) return std::chrono::seconds(value.get<std::uint64_t>());
    return Duration(static_cast<Duration::rep>(std::llround(value.get<double>() * 1e9)));
  }
  // Refuses every member not in the list (the "command" member is always allowed).
  void only(std::initializer_list<const char*> names) const {
    // Stops at the first unknown key, so one error names one member even if several are wrong.
    for (const auto& [key, value] : object_.items()) {
      if (key == "command") continue;
      bool known = false;
      for (const char* name : names) known = known || key == name;
      if (!known) throw LineError{fmt::format("unknown member \"{}\"", key)};
    }
  }

 private:
  bool present(const char* name) const { return object_.contains(name) && !object_.at(name).is_null(); }
  // Tests for presence before calling at(), so the error names the missing member instead of
  // surfacing as a JSON library exception.
  const json& required(const char* name) const {
    if (!object_.contains(name)) throw LineError{fmt::format("missing member \"{}\"", name)};
    return object_.at(name);
  }
  const json& object_;
};

// Each branch calls only() before reading anything, so a misspelt "emial" is reported as unknown
// rather than as a missing "email". A new field has to be added both to that list and to the
// values read. The values are read left to right, so the first bad one decides the error.
Command command_of(std::string_view kind, const Members& m) {
  if (kind == "sign_in") {
    m.only({"site", "email", "password", "remember"});
    return Command::SignIn{m.text("site"), m.text("email"), m.text("password"),
                           m.optional_flag("remember").value_or(false)};
  }
  if (kind == "import_subscription") {
    m.only({"site", "link"});
    return Command::ImportSubscription{m.text("site"), m.text("link")};
  }
  if (kind == "import_share_link") {
    m.only({"link"});
    return Command::ImportShareLink{m.text("link")};
  }
  if (kind == "refresh_subscription") {
    m.only({});
    return Command::RefreshSubscription{};
  }
  if (kind == "connect") {
    m.only({"node"});
    // Without "node", or with null, the command carries no name and is still valid.
    return Command::Connect{m.optional_text("node")};
  }
  if (kind == "disconnect") {
    m.only({});
    return Command::Disconnect{};
  }
  if (kind == "request_speed_test") {
    m.only({});
    return Command::RequestSpeedTest{};
  }
  if (kind == "cancel_speed_test") {
    m.only({});
    return Command::CancelSpeedTest{};
  }
  if (kind == "connect_node") {
    m.only({"name"});
    return Command::ConnectNode{m.text("name")};
  }
  if (kind == "query_status") {
    m.only({});
    return Command::QueryStatus{};
  }
  if (kind == "update_settings") {
    m.only({"update_period_secs", "local_port", "auto_select", "auto_reconnect"});
    // Absent settings stay empty in the patch, distinct from false or 0. The values are matched by
    // position, and the last two have the same type, so swapping them would still compile.
    return Command::UpdateSettings{SettingsPatch{m.optional_seconds("update_period_secs"),
                                                 m.optional_port("local_port"),
                                                 m.optional_flag("auto_select"),
                                                 m.optional_flag("auto_reconnect")}};
  }
  if (kind == "shutdown") {
    m.only({});
    return Command::Shutdown{};
  }
  throw LineError{fmt::format("unknown command \"{}\"", kind)};
}

// Each inner pair starts with a string, which makes the JSON library build an object here and not
// an array; the event objects below rely on the same rule.
json both(BiText text) { return json{{"en", text.en}, {"fa", text.fa}}; }

std::string_view state_name(EngineState state) {
  switch (state) {
    case EngineState::NotConfigured: return "not_configured";
    case EngineState::SignedIn: return "signed_in";
    case EngineState::Ready: return "ready";
    case EngineState::Connecting: return "connecting";
    case EngineState::Connected: return "connected";
    case EngineState::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new state lacks a name; the other name functions follow the same
  // pattern.
  return "failed";
}

std::string_view kind_name(SubscriptionErrorKind kind) {
  switch (kind) {
    case SubscriptionErrorKind::TokenInvalid: return "token_invalid";
    case SubscriptionErrorKind::RateLimited: return "rate_limited";
    case SubscriptionErrorKind::HostMismatch: return "host_mismatch";
    case SubscriptionErrorKind::SubtypeRetired: return "subtype_retired";
    case SubscriptionErrorKind::Unreachable: return "unreachable";
  }
  return "unreachable";
}

std::string_view kind_name(ConnectFailure kind) {
  switch (kind) {
    case ConnectFailure::NetworkUnreachable: return "network_unreachable";
    case ConnectFailure::HandshakeFailed: return "handshake_failed";
    case ConnectFailure::IncompleteConfiguration: return "incomplete_configuration";
  }
  return "network_unreachable";
}

std::string_view status_name(NodeStatus status) {
  switch (status) {
    case NodeStatus::Usable: return "usable";
    case NodeStatus::IncompleteConfig: return "incomplete_config";
    case NodeStatus::UnsupportedVersion: return "unsupported_version";
  }
  return "incomplete_config";
}

// Works for whatever tests as true and dereferences to a JSON value, so Status uses it for its
// node as well. An empty value is written as null, which keeps the key in the line.
json optional_number(const auto& value) { return value ? json(*value) : json(nullptr); }

// The node as the window lists it. The user id is a credential of the subscription and
// stays out of the line.
json node_json(const Node& node) {
  json out{{"name", node.name},
           {"manual", node.manual},
           {"status", status_name(node.status)},
           {"status_text", both(status_text(node.status))}};
  // A node without an outbound lacks these five keys altogether; they are not sent as null.
  if (node.outbound) {
    const Outbound& o = *node.outbound;
    out["address"] = o.address;
    out["port"] = o.port;
    out["network"] = to_text(o.network);
    out["security"] = to_text(o.security);
    out["flow"] = o.flow;
  }
  return out;
}

json nodes_json(const std::vector<Node>& nodes) {
  // Starting from an explicit array makes an empty list print as [] rather than null.
  json out = json::array();
  for (const Node& node : nodes) out.push_back(node_json(node));
  return out;
}

// std::visit needs a handler for each alternative, so a new event type does not compile until it
// has a line format here.
json event_json(const Event& event) {
  return std::visit(
      Overloaded{
          [](const Event::SignedIn&) { return json{{"event", "signed_in"}}; },
          [](const Event::SignInFailed& e) {
            json out{{"event", "sign_in_failed"}};
            // The extra member depends on the kind: a rejection carries its message, web
            // verification carries a text in both languages, and an unreachable site has only the
            // code.
            switch (e.error.kind) {
              case SignInError::Kind::Rejected:
                out["error"] = "rejected";
                out["message"] = e.error.message;
                break;
              case SignInError::Kind::Unreachable: out["error"] = "unreachable"; break;
              case SignInError::Kind::WebVerification:
                out["error"] = "web_verification";
                out["text"] = both(web_verification_text());
                break;
            }
            return out;
          },
          [](const Event::SubscriptionLinkReady& e) {
            return json{{"event", "subscription_link_ready"}, {"url", e.url}};
          },
          [](const Event::SubscriptionLinkMissing&) { return json{{"event", "subscription_link_missing"}}; },
          [](const Event::SubscriptionUpdated& e) {
            // Stays null when the update brought no usage figures; "expire" can also be null on
            // its own inside a present usage.
            json usage = nullptr;
            if (e.usage) {
              usage = json{{"upload", e.usage->upload},
                           {"download", e.usage->download},
                           {"total", e.usage->total},
                           {"expire", optional_number(e.usage->expire)}};
            }
            return json{{"event", "subscription_updated"},
                        {"usage", usage},
                        {"version", e.doc.version},
                        {"newer_version", e.doc.newer_version},
                        {"nodes", nodes_json(e.doc.nodes)}};
          },
          [](const Event::NodeList& e) { return json{{"event", "node_list"}, {"nodes", nodes_json(e.nodes)}}; },
          [](const Event::EngineStopped&) { return json{{"event", "engine_stopped"}}; },
          [](const Event::SubscriptionFailed& e) {
            return json{{"event", "subscription_failed"}, {"kind", kind_name(e.kind)}, {"text", both(text_of(e.kind))}};
          },
          [](const Event::AutoUpdateStopped&) { return json{{"event", "auto_update_stopped"}}; },
          [](const Event::SpeedTestPrompt& e) { return json{{"event", "speed_test_prompt"}, {"text", e.text}}; },
          [](const Event::SpeedReport& e) {
            json results = json::array();
            for (const SpeedResult& r : e.report.results) {
              results.push_back(json{{"name", r.name},
                                     {"latency_ms", optional_number(r.latency_ms)},
                                     {"throughput_mbps", optional_number(r.throughput_mbps)},
                                     {"timed_out", r.timed_out}});
            }
            // Null until the report has a pick, so a reader can test this one key.
            json pick = nullptr;
            if (e.report.pick) pick = json{{"name", e.report.pick->name}, {"detail", e.report.pick->detail}};
            return json{{"event", "speed_report"},   {"results", results},
                        {"pick", pick},              {"done", e.report.done},
                        {"total", e.report.total},   {"finished", e.report.finished},
                        {"cancelled", e.report.cancelled}};
          },
          [](const Event::Status& e) {
            return json{{"event", "status"},
                        {"state", state_name(e.status.state)},
                        {"node", optional_number(e.status.node)},
                        {"manual", e.status.manual}};
          },
          [](const Event::ConnectFailed& e) {
            return json{{"event", "connect_failed"}, {"kind", kind_name(e.kind)}, {"text", both(text_of(e.kind))}};
          },
          [](const Event::Notice& e) { return json{{"event", "notice"}, {"text", e.text}}; },
      },
      event.value);
}

}  // namespace

std::expected<Command, std::string> parse_command_line(std::string_view line) {
  try {
    const json value = json::parse(line);
    // Valid JSON such as [] or 5 parses without error, so the object check must come before the
    // member lookups.
    if (!value.is_object()) return std::unexpected(std::string("a line must be one JSON object"));
    if (!value.contains("command") || !value.at("command").is_string()) {
      return std::unexpected(std::string("missing member \"command\" (a string)"));
    }
    // The string reference and the Members object both point into value, which lives until the
    // command has been built; the command takes its own copies of the texts.
    return command_of(value.at("command").get_ref<const std::string&>(), Members(value));
  } catch (const LineError& e) {
    return std::unexpected(e.text);
  } catch (const json::exception&) {
    // Parse failures arrive here as library exceptions, so the caller gets an error value and the
    // library's own wording is dropped.
    return std::unexpected(std::string("not valid JSON"));
  }
}

std::string event_line(const Event& event) {
  // Invalid UTF-8 from outside (a node name) is replaced rather than failing the line.
  return event_json(event).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qm::app
