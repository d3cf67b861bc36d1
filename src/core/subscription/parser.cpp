#include "core/subscription/parser.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace qm {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* object_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

// The first element of a non-empty array, when it is an object.
const json* first_object(const json* array) {
  if (!array || !array->is_array() || array->empty()) return nullptr;
  const json& first = array->front();
  return first.is_object() ? &first : nullptr;
}

// A JSON integer that fits in 64 bits and is not negative; floats never count.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Counts bracket depth outside strings, so hostile nesting never reaches the reader.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

void write_string(std::string& out, const std::string& s) { append_json_string(out, s); }

void write_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      // nlohmann's default object is a std::map: members are already in key byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_json(out, item);
      }
      out.push_back('}');
      break;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    default: out += value.dump(); break;  // numbers (round-trip text), booleans, null
  }
}

}  // namespace

BiText unnamed_node_text() noexcept { return {"(Unnamed)", "(بدون نام)"}; }

std::optional<std::string> json_str_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::vector<std::string> json_string_list(const json& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const json& item : value) {
    if (item.is_string()) list.push_back(item.get<std::string>());
  }
  return list;
}

std::string json_to_text(const json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::expected<Outbound, OutboundError> parse_outbound(const json& entry,
                                                      const std::vector<XhttpMode>& supported_modes) {
  const auto incomplete = std::unexpected(OutboundError::Incomplete);
  const json* ob = object_member(entry, "outbound");
  if (!ob) return incomplete;
  if (json_str_member(*ob, "protocol") != "vless") return incomplete;

  Outbound out;
  const json* settings = object_member(*ob, "settings");
  const json* vnext = first_object(settings ? member(*settings, "vnext") : nullptr);
  if (!vnext) return incomplete;
  auto address = json_str_member(*vnext, "address");
  if (!address) return incomplete;
  out.address = std::move(*address);

  if (const json* port = member(*vnext, "port"); port && !port->is_null()) {
    auto value = non_negative_integer(*port);
    if (!value || *value == 0 || *value > 65535) return incomplete;
    out.port = static_cast<std::uint16_t>(*value);
  }

  const json* user = first_object(member(*vnext, "users"));
  if (!user) return incomplete;
  auto id = json_str_member(*user, "id");
  if (!id) return incomplete;
  out.id = std::move(*id);
  if (json_str_member(*user, "encryption") != "none") return incomplete;
  out.flow = json_str_member(*user, "flow").value_or("");

  const json* stream = object_member(*ob, "streamSettings");
  if (!stream) return incomplete;
  auto network = parse_network(json_str_member(*stream, "network").value_or(""));
  if (!network) return incomplete;
  auto security = parse_security(json_str_member(*stream, "security").value_or(""));
  if (!security) return incomplete;
  out.network = *network;
  out.security = *security;

  if (out.network == Network::Tcp && out.security == Security::Reality && out.flow != kVisionFlow) {
    return incomplete;
  }

  if (out.security == Security::Reality) {
    const json* rs = object_member(*stream, "realitySettings");
    if (!rs) return incomplete;
    auto public_key = json_str_member(*rs, "publicKey");
    auto short_id = json_str_member(*rs, "shortId");
    auto server_name = json_str_member(*rs, "serverName");
    auto fingerprint = json_str_member(*rs, "fingerprint");
    if (!public_key || !short_id || !server_name || !fingerprint) return incomplete;
    out.reality = RealitySettings{std::move(*public_key), std::move(*short_id),
                                  std::move(*server_name), std::move(*fingerprint),
                                  json_str_member(*rs, "spiderX")};
  } else {
    TlsSettings tls;
    if (const json* ts = object_member(*stream, "tlsSettings")) {
      tls.server_name = json_str_member(*ts, "serverName");
      if (const json* alpn = member(*ts, "alpn")) tls.alpn = json_string_list(*alpn);
      if (const json* insecure = member(*ts, "allowInsecure"); insecure && insecure->is_boolean()) {
        tls.allow_insecure = insecure->get<bool>();
      }
    }
    out.tls = std::move(tls);
  }

  if (out.network == Network::Xhttp) {
    const json* xs = object_member(*stream, "xhttpSettings");
    if (!xs) return incomplete;
    XhttpSettings xhttp;
    auto path = json_str_member(*xs, "path");
    if (!path) return incomplete;
    xhttp.path = std::move(*path);
    auto mode = parse_xhttp_mode(json_str_member(*xs, "mode").value_or(""));
    if (!mode) return incomplete;
    if (std::ranges::find(supported_modes, *mode) == supported_modes.end()) {
      return std::unexpected(OutboundError::ModeUnsupported);
    }
    xhttp.mode = *mode;
    if (const json* extra = member(*xs, "extra"); extra && !extra->is_null()) {
      if (!extra->is_object()) return incomplete;
      xhttp.extra = json_to_text(*extra);
    }
    xhttp.host = json_str_member(*xs, "host");
    out.xhttp = std::move(xhttp);
  }
  return out;
}

std::expected<SubscriptionDoc, SubscriptionParseError> parse_subscription(
    std::string_view text, const ParseContext& context) {
  using Kind = SubscriptionParseError::Kind;
  if (nested_too_deep(text)) {
    return std::unexpected(SubscriptionParseError{
        Kind::Malformed, "JSON is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
  }
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    // Parse again with exceptions only to get the reader's own description (line, column).
    try {
      json discarded = json::parse(text);
    } catch (const json::exception& e) {
      return std::unexpected(SubscriptionParseError{Kind::Malformed, e.what()});
    }
    return std::unexpected(SubscriptionParseError{Kind::Malformed, "invalid JSON"});
  }
  if (!root.is_object()) {
    return std::unexpected(SubscriptionParseError{
        Kind::Malformed,
        BiText{"Top-level JSON is not an object", "JSON سطح بالا شیء نیست"}.format()});
  }
  const json* version_value = member(root, "version");
  auto version = version_value ? non_negative_integer(*version_value) : std::nullopt;
  if (!version) return std::unexpected(SubscriptionParseError{Kind::BadVersion, {}});
  const json* nodes = member(root, "nodes");
  if (!nodes || !nodes->is_array()) return std::unexpected(SubscriptionParseError{Kind::BadNodes, {}});

  SubscriptionDoc doc;
  doc.version = *version;
  doc.newer_version = *version > context.supported_version;
  const std::string placeholder = unnamed_node_text().format();
  std::unordered_map<std::string, std::size_t> positions;
  doc.nodes.reserve(nodes->size());

  for (const json& entry : *nodes) {
    std::optional<std::string> name = json_str_member(entry, "name");
    if (name && name->empty()) name.reset();
    auto outbound = parse_outbound(entry, context.supported_modes);

    Node node;
    if (outbound && name) {
      node = {std::move(*name), std::move(*outbound), false, NodeStatus::Usable};
    } else {
      NodeStatus status = NodeStatus::IncompleteConfig;
      if (!outbound && outbound.error() == OutboundError::ModeUnsupported) {
        status = NodeStatus::UnsupportedVersion;
      } else if (!outbound && doc.newer_version) {
        status = NodeStatus::UnsupportedVersion;
      }
      node = {name.value_or(placeholder), std::nullopt, false, status};
    }

    // Unusable placeholder nodes stand side by side; any other repeated name takes the
    // earlier entry's place.
    if (node.status != NodeStatus::Usable && node.name == placeholder) {
      doc.nodes.push_back(std::move(node));
    } else if (auto it = positions.find(node.name); it != positions.end()) {
      doc.nodes[it->second] = std::move(node);
    } else {
      positions.emplace(node.name, doc.nodes.size());
      doc.nodes.push_back(std::move(node));
    }
  }
  return doc;
}

}  // namespace qm
