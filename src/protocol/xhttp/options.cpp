#include "protocol/xhttp/options.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/ascii.hpp"
#include "core/model/language.hpp"
#include "core/model/utf8.hpp"

namespace qm::xhttp {

// ConfigIncomplete is the one kind that ignores `text`. The return after the switch is reached
// only by a value outside the enum.
std::string XhttpError::display() const {
  switch (kind) {
    case Kind::InvalidExtra: return fmt::format("xhttp extra 配置非法: {}", text);
    case Kind::ConfigIncomplete: return "xhttp 配置不完整";
    case Kind::Session: return fmt::format("xhttp 会话错误: {}", text);
  }
  return text;
}

namespace {

using nlohmann::json;
using Refusal = std::string;

// Connection-specific fields have no meaning in HTTP/2 and make a peer treat the request as
// malformed (RFC 9113, 8.2.2); "te" is allowed with the value "trailers" only.
constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};

bool forbidden_in_http2(std::string_view name, std::string_view value) {
  if (name.starts_with(':')) return true;  // pseudo-headers are ours to set
  for (auto field : kConnectionSpecific) {
    if (equals_ignoring_ascii_case(name, field)) return true;
  }
  // The name is compared without regard to case but the value exactly, so "TE: trailers" passes
  // and "te: Trailers" is refused.
  return equals_ignoring_ascii_case(name, "te") && value != "trailers";
}

// The list is built aside and assigned at the end, so a refusal leaves `out.headers` as it was.
// Only values are checked for bad bytes here; names are held to the token grammar later, in
// build_xhttp_request.
std::optional<Refusal> check_headers(const json& value, XhttpOptions& out) {
  if (!value.is_object()) return "headers 必须是对象";
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, field] : value.items()) {
    if (equals_ignoring_ascii_case(name, "host")) return "headers 不能包含 host";
    if (!field.is_string()) return "headers 值必须为字符串";
    const auto& text = field.get_ref<const std::string&>();
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
    // could be negative and count as control characters. Tab is the one control character let
    // through.
    for (unsigned char c : text) {
      if ((c < 0x20 && c != 0x09) || c == 0x7F) return fmt::format("headers 值非法: {}", name);
    }
    if (forbidden_in_http2(name, text)) return fmt::format("headers 不能包含 HTTP/2 禁止的头: {}", name);
    headers.emplace_back(name, text);
  }
  out.headers = std::move(headers);
  return std::nullopt;
}

// One end of a range: a JSON integer in 0..=u32::MAX.
std::expected<std::uint32_t, Refusal> range_end(const json& value) {
  if (value.is_number_unsigned()) {
    // Read at 64 bits before the comparison: 4294967296 is refused here, while a direct 32-bit
    // read would turn it into 0.
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("区间端点超出 u32 上限（拒绝静默截断）");
    return static_cast<std::uint32_t>(n);
  }
  // Non-negative integers read as unsigned; a signed one here is negative. Floats (5.0, 1e3),
  // strings and the rest are not integers.
  return std::unexpected("区间端点非法（须 0..=u32::MAX）");
}

// None when either end is missing (the range counts as absent).
std::expected<std::optional<XhttpRange>, Refusal> parse_range(const json& value) {
  if (!value.is_object()) return std::unexpected("区间字段必须是对象");
  const auto from = value.find("from");
  const auto to = value.find("to");
  // Tested before either end is validated, so {"from": "x"} is an absent range and not an error.
  if (from == value.end() || to == value.end()) return std::optional<XhttpRange>{};
  auto f = range_end(*from);
  if (!f) return std::unexpected(f.error());
  auto t = range_end(*to);
  if (!t) return std::unexpected(t.error());
  return std::optional<XhttpRange>{XhttpRange{*f, *t}};
}

std::optional<Refusal> check_padding(const json& value, XhttpOptions& out) {
  auto range = parse_range(value);
  if (!range) return range.error();
  if (!*range) return "xPaddingBytes 非法";
  const auto [from, to] = **range;
  if (from == 0 || to == 0) return "xPaddingBytes 不可禁用";
  // Both ends are tested because from may exceed to; {"from": 2000000, "to": 100} is caught by its
  // first end alone.
  if (from > kMaxPaddingBytes || to > kMaxPaddingBytes) {
    return fmt::format("xPaddingBytes 超出合理上限（≤{}，防恶意大 padding OOM）", kMaxPaddingBytes);
  }
  out.x_padding_bytes = **range;
  return std::nullopt;
}

std::optional<Refusal> check_post_bytes(const json& value, XhttpOptions& out) {
  auto range = parse_range(value);
  if (!range) return range.error();
  if (!*range) return std::nullopt;
  const auto [from, to] = **range;
  if (std::max(from, to) > kMaxPostBytesBound) {
    return fmt::format("scMaxEachPostBytes 超出合理上限（≤{}，防恶意大块 OOM）", kMaxPostBytesBound);
  }
  // A zero `to` keeps the default of 1000000 whatever `from` says. XhttpStream takes its packet
  // size from `to`, so a zero must not get through.
  if (to != 0) out.sc_max_each_post_bytes = **range;
  return std::nullopt;
}

std::optional<Refusal> check_interval(const json& value, XhttpOptions& out) {
  auto range = parse_range(value);
  if (!range) return range.error();
  if (*range && (*range)->to != 0) out.sc_min_posts_interval_ms = **range;
  return std::nullopt;
}

// Keys match exactly, case included.
std::optional<Refusal> check_member(std::string_view key, const json& value, XhttpOptions& out) {
  if (key == "headers") return check_headers(value, out);
  if (key == "noGRPCHeader") {
    if (!value.is_boolean()) return "noGRPCHeader 必须为布尔";
    out.no_grpc_header = value.get<bool>();
    return std::nullopt;
  }
  // "none" is accepted but stored nowhere, as it changes no option.
  if (key == "xPaddingObfs") {
    if (!value.is_string() || value.get_ref<const std::string&>() != "none") return "xPaddingObfs 本版本不支持";
    return std::nullopt;
  }
  if (key == "xPaddingBytes") return check_padding(value, out);
  if (key == "scMaxEachPostBytes") return check_post_bytes(value, out);
  if (key == "scMinPostsIntervalMs") return check_interval(value, out);
  return std::nullopt;  // other keys are not ours
}

std::optional<Refusal> check_extra(const std::optional<std::string>& extra, XhttpOptions& out) {
  if (!extra || is_blank(*extra)) return std::nullopt;
  json document;
  // Only the parse needs the handler: the checkers test a value's type before reading it, so they
  // raise no type error.
  try {
    document = json::parse(*extra);
  } catch (const json::exception& e) {
    return std::string(e.what());  // names the line and the column
  }
  if (!document.is_object()) return "extra 必须是 JSON 对象";
  // The object is a sorted map, so members come in ascending byte order of their keys.
  for (const auto& [key, value] : document.items()) {
    // With both ranges out of bounds, scMaxEachPostBytes is reported and xPaddingBytes is not
    // reached, since 's' sorts before 'x'. Members accepted earlier are already in `out`; the
    // caller drops the whole object on a refusal.
    if (auto refusal = check_member(key, value, out)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

std::expected<XhttpOptions, XhttpError> parse_xhttp_options(const XhttpSettings& settings) {
  XhttpOptions options;
  if (auto refusal = check_extra(settings.extra, options)) {
    return std::unexpected(XhttpError::invalid_extra(std::move(*refusal)));
  }
  if (settings.path.empty()) return std::unexpected(XhttpError::config_incomplete());
  options.path = settings.path;
  options.host = settings.host;
  options.mode = settings.mode;
  return options;
}

}  // namespace qm::xhttp
