#pragma once
// The subscription document: a JSON object with a format version and a list of nodes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/node.hpp"

namespace qm {

struct ParseContext {
  std::vector<XhttpMode> supported_modes{std::begin(kAllXhttpModes), std::end(kAllXhttpModes)};
  std::uint64_t supported_version = 1;
};

struct SubscriptionDoc {
  std::vector<Node> nodes;
  std::uint64_t version = 0;
  bool newer_version = false;
  bool operator==(const SubscriptionDoc&) const = default;
};

struct SubscriptionParseError {
  enum class Kind : std::uint8_t { Malformed, BadVersion, BadNodes };
  Kind kind = Kind::Malformed;
  std::string text;  // Malformed only; never shown to the user
  bool operator==(const SubscriptionParseError&) const = default;
};

enum class OutboundError : std::uint8_t { Incomplete, ModeUnsupported };

// Documents nested deeper than this are refused before they are read.
inline constexpr std::size_t kMaxJsonDepth = 128;

std::expected<SubscriptionDoc, SubscriptionParseError> parse_subscription(
    std::string_view text, const ParseContext& context);
// The same document read by the general JSON reader alone: what parse_subscription falls
// back on for any text its fast reader refuses, and the reference it is checked against.
std::expected<SubscriptionDoc, SubscriptionParseError> parse_subscription_general(
    std::string_view text, const ParseContext& context);

// One node entry's VLESS outbound.
std::expected<Outbound, OutboundError> parse_outbound(const nlohmann::json& entry,
                                                      const std::vector<XhttpMode>& supported_modes);

// The value, or none when the text is not JSON or is nested deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_json(std::string_view text);

// The member as text when the value is an object and the member a string.
std::optional<std::string> json_str_member(const nlohmann::json& value, std::string_view key);
// The string elements of an array, in order; anything else gives an empty list.
std::vector<std::string> json_string_list(const nlohmann::json& value);
// Compact text, object members in ascending byte order of their keys.
std::string json_to_text(const nlohmann::json& value);

// The placeholder name of an unnamed node, in the current language.
BiText unnamed_node_text() noexcept;

}  // namespace qm
