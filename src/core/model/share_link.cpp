#include "core/model/share_link.hpp"

#include "core/model/utf8.hpp"

#include <algorithm>
#include <charconv>

namespace qm {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

ShareLinkError fail(ShareLinkError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

QueryParams split_query(std::string_view query) {
  QueryParams params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      params.emplace_back(std::string(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return params;
}

// 1..65535, digits only after an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string ShareLinkError::display() const {
  BiText form;
  switch (kind) {
    case Kind::Malformed:
      form = {"Not a valid vless:// share link: {}", "لینک اشتراک vless:// معتبر نیست: {}"};
      break;
    case Kind::MissingFields:
      form = {"Share link is missing required fields: {}", "لینک اشتراک فیلدهای الزامی را ندارد: {}"};
      break;
    case Kind::InvalidValue:
      form = {"Invalid share link parameter value: {}", "مقدار پارامتر لینک اشتراک نامعتبر است: {}"};
      break;
    case Kind::Unsupported:
      form = {"Share link parameter is not supported locally: {}",
              "پارامتر لینک اشتراک در نسخه محلی پشتیبانی نمیشود: {}"};
      break;
  }
  return form.format(detail);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::optional<std::string> query_param(const QueryParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> required_param(const QueryParams& params, std::string_view key,
                                          std::string_view name, std::vector<std::string>& missing) {
  auto value = query_param(params, key);
  if (value && !is_blank(*value)) return value;
  missing.emplace_back(name);
  return std::nullopt;
}

std::expected<Node, ShareLinkError> parse_share_link(std::string_view link,
                                                     std::span<const XhttpMode> supported_modes) {
  using Kind = ShareLinkError::Kind;
  const std::string_view trimmed = trim_unicode(link);
  static constexpr std::string_view kScheme = "vless://";
  if (!trimmed.starts_with(kScheme)) {
    return std::unexpected(fail(Kind::Malformed,
                                BiText{"missing vless:// prefix", "پیشوند vless:// وجود ندارد"}.format()));
  }
  const std::string_view rest = trimmed.substr(kScheme.size());

  const std::size_t hash = rest.find('#');
  std::string name;
  if (hash != std::string_view::npos) name = percent_decode(rest.substr(hash + 1));
  if (hash == std::string_view::npos || is_blank(name)) {
    return std::unexpected(fail(Kind::MissingFields, "name"));
  }
  const std::string_view body = rest.substr(0, hash);

  const std::size_t question = body.find('?');
  QueryParams params;
  std::string_view authority = body;
  if (question != std::string_view::npos) {
    params = split_query(body.substr(question + 1));
    authority = body.substr(0, question);
  }

  const std::size_t at = authority.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected(fail(
        Kind::Malformed, BiText{"missing uuid@host segment", "بخش uuid@host وجود ندارد"}.format()));
  }
  const std::string_view id = trim_unicode(authority.substr(0, at));
  if (id.empty()) return std::unexpected(fail(Kind::MissingFields, "id"));

  const std::string_view host_part = authority.substr(at + 1);
  std::string_view host = host_part;
  std::optional<std::string_view> port_text;
  if (host_part.starts_with('[')) {
    const std::size_t close = host_part.find(']');
    if (close != std::string_view::npos) {
      host = host_part.substr(0, close);
      const std::string_view after = host_part.substr(close + 1);
      if (after.starts_with(':')) port_text = after.substr(1);
    }
  } else if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    port_text = host_part.substr(colon + 1);
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with('[')) host.remove_suffix(1);

  std::uint16_t port = 443;
  if (port_text && !port_text->empty()) {
    auto parsed = parse_port(*port_text);
    if (!parsed) {
      return std::unexpected(fail(Kind::InvalidValue,
                                  BiText{"port={} (must be an integer 1-65535)",
                                         "port={} (باید عدد صحیح ۱ تا ۶۵۵۳۵ باشد)"}
                                      .format(*port_text)));
    }
    port = *parsed;
  }
  if (trim_unicode(host).empty()) return std::unexpected(fail(Kind::MissingFields, "address"));

  Outbound out;
  out.address = std::string(host);
  out.port = port;
  out.id = std::string(id);

  std::vector<std::string> invalid, unsupported, missing;

  if (auto type = query_param(params, "type"); !type) {
    missing.emplace_back("network");
  } else if (auto network = parse_network(*type)) {
    out.network = *network;
  } else {
    invalid.push_back(BiText{"network={} (only tcp/xhttp supported)",
                             "network={} (فقط tcp/xhttp پشتیبانی میشود)"}
                          .format(*type));
  }

  if (auto security = query_param(params, "security"); !security) {
    missing.emplace_back("security");
  } else if (auto value = parse_security(*security)) {
    out.security = *value;
  } else {
    invalid.push_back(BiText{"security={} (only reality/tls supported)",
                             "security={} (فقط reality/tls پشتیبانی میشود)"}
                          .format(*security));
  }

  // A blank sni does not fall back to serverName.
  std::optional<std::string> server_name = query_param(params, "sni");
  if (!server_name) server_name = query_param(params, "serverName");
  if (!server_name || is_blank(*server_name)) {
    missing.emplace_back("serverName");
    server_name.reset();
  }

  if (out.security == Security::Reality) {
    auto public_key = required_param(params, "pbk", "publicKey", missing);
    auto short_id = required_param(params, "sid", "shortId", missing);
    auto fingerprint = required_param(params, "fp", "fingerprint", missing);
    auto flow = query_param(params, "flow");
    if (out.network == Network::Tcp) {
      if (!flow) {
        missing.emplace_back("flow");
      } else if (*flow != kVisionFlow) {
        invalid.push_back(BiText{"flow={} (reality+tcp requires {})",
                                 "flow={} (برای reality+tcp مقدار {} لازم است)"}
                              .format(*flow, kVisionFlow));
      } else {
        out.flow = *flow;
      }
    } else if (flow) {
      out.flow = *flow;
    }
    out.reality = RealitySettings{public_key.value_or(""), short_id.value_or(""),
                                  server_name.value_or(""), fingerprint,
                                  query_param(params, "spiderX")};
  } else {
    if (auto flow = query_param(params, "flow")) out.flow = *flow;
    out.tls = TlsSettings{server_name, {}, std::nullopt};
  }

  if (out.network == Network::Xhttp) {
    XhttpSettings xhttp;
    xhttp.path = required_param(params, "path", "path", missing).value_or("");
    if (auto mode_text = query_param(params, "mode"); !mode_text) {
      missing.emplace_back("mode");
    } else if (auto mode = parse_xhttp_mode(*mode_text); !mode) {
      invalid.push_back(BiText{"mode={} (only auto/packet-up/stream-up/stream-one supported)",
                               "mode={} (فقط auto/packet-up/stream-up/stream-one پشتیبانی میشود)"}
                            .format(*mode_text));
    } else if (std::ranges::find(supported_modes, *mode) == supported_modes.end()) {
      unsupported.push_back(BiText{"mode={}", "mode={}"}.format(*mode_text));
    } else {
      xhttp.mode = *mode;
    }
    if (auto host_value = query_param(params, "host"); host_value && !is_blank(*host_value)) {
      xhttp.host = std::move(host_value);
    }
    out.xhttp = std::move(xhttp);
  }

  if (!invalid.empty()) return std::unexpected(fail(Kind::InvalidValue, join(invalid, "; ")));
  if (!unsupported.empty()) return std::unexpected(fail(Kind::Unsupported, join(unsupported, "; ")));
  if (!missing.empty()) return std::unexpected(fail(Kind::MissingFields, join(missing, ", ")));
  return Node{std::move(name), std::move(out), true, NodeStatus::Usable};
}

}  // namespace qm
