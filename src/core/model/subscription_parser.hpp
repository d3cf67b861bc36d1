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

// The most entries of a document's `nodes` that are read. A panel's real subscription lists
// tens to a few hundred nodes; a thousand leaves room for the largest, while a document of
// millions of tiny entries (a 16 MiB body holds over five million) would otherwise become as
// many nodes, copied again by every event that carries the list. At this bound one copy of
// the list is about half a megabyte plus the nodes' own texts.
inline constexpr std::size_t kMaxSubscriptionNodes = 1000;

struct ParseContext {
  std::vector<XhttpMode> supported_modes{std::begin(kAllXhttpModes), std::end(kAllXhttpModes)};
  std::uint64_t supported_version = 1;
  // Entries past this many are left out, unread.
  std::size_t max_entries = kMaxSubscriptionNodes;
};

struct SubscriptionDoc {
  std::vector<Node> nodes;
  std::uint64_t version = 0;
  bool newer_version = false;
  // How many entries past ParseContext::max_entries were left out; 0 for a whole document.
  std::uint64_t entries_left_out = 0;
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
