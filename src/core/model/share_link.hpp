#pragma once
// vless:// share links: one node in one line of text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/node.hpp"

namespace qm {

struct ShareLinkError {
  enum class Kind : std::uint8_t { Malformed = 0, MissingFields = 1, InvalidValue = 2, Unsupported = 3 };
  Kind kind = Kind::Malformed;
  std::string detail;
  // The whole message, in the language current when it is displayed.
  std::string display() const;
  bool operator==(const ShareLinkError&) const = default;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

std::expected<Node, ShareLinkError> parse_share_link(std::string_view link,
                                                     std::span<const XhttpMode> supported_modes);

// "%XY" becomes the byte XY; anything else stays; the bytes are then read as UTF-8 with
// U+FFFD for every invalid sequence.
std::string percent_decode(std::string_view text);

// The first parameter with that key.
std::optional<std::string> query_param(const QueryParams& params, std::string_view key);

// The first value when it is not blank; otherwise the name joins the missing list.
std::optional<std::string> required_param(const QueryParams& params, std::string_view key,
                                          std::string_view name, std::vector<std::string>& missing);

}  // namespace qm
