#pragma once
// The checked XHTTP options of one outbound, read from its XhttpSettings and the `extra`
// JSON object. Pure: no run time and no HTTP/2 here, so the parser also builds on its own
// (the fuzz target).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/model/node.hpp"

namespace qm::xhttp {

// Sane upper bounds: a hostile `extra` must not make us allocate a huge padding or packet.
inline constexpr std::uint32_t kMaxPaddingBytes = 1048576;
inline constexpr std::uint32_t kMaxPostBytesBound = 16777216;

// Both ends inclusive; nothing requires from <= to.
struct XhttpRange {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool operator==(const XhttpRange&) const = default;
};

struct XhttpOptions {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as written, sorted by name
  std::optional<std::string> host;
  XhttpRange x_padding_bytes{100, 1000};
  XhttpRange sc_max_each_post_bytes{1000000, 1000000};
  XhttpRange sc_min_posts_interval_ms{30, 30};  // checked, then unused: POSTs are never spaced
  bool no_grpc_header = false;
  XhttpMode mode = XhttpMode::Auto;
  bool operator==(const XhttpOptions&) const = default;
};

struct XhttpError {
  enum class Kind : std::uint8_t { InvalidExtra, ConfigIncomplete, Session };
  Kind kind = Kind::Session;
  std::string text;  // InvalidExtra and Session

  static XhttpError invalid_extra(std::string text) { return {Kind::InvalidExtra, std::move(text)}; }
  static XhttpError config_incomplete() { return {Kind::ConfigIncomplete, {}}; }
  static XhttpError session(std::string text) { return {Kind::Session, std::move(text)}; }
  std::string display() const;
  bool operator==(const XhttpError&) const = default;
};

// Checks `extra` (members in ascending key order, the first failure wins), then copies path,
// host and mode; an empty path is ConfigIncomplete, after any error of `extra`.
std::expected<XhttpOptions, XhttpError> parse_xhttp_options(const XhttpSettings& settings);

}  // namespace qm::xhttp
