#include "core/subscription/parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/json_text.hpp"

namespace qm {

using nlohmann::json;

namespace {

// ---- The two readers ----
// The document is read by simdjson; whatever simdjson refuses (a syntax error, a UTF-8 byte
// order mark, an integer beyond 64 bits, a lone surrogate escape) is read again by
// nlohmann::json, which then has the final word: its outcome and its description of a syntax
// error are the ones the user's document gets. The rules below read either reader's values
// through the same small interface, so both give the same nodes.
// A member name that appears twice means its last value, as nlohmann's map keeps it.

// Writes a number the way nlohmann::json writes it (shortest text that reads back the same).
void write_number(std::string& out, const json& number) { out += number.dump(); }

class NlohmannValue {
 public:
  explicit NlohmannValue(const json& value) : v_(&value) {}
  bool is_object() const { return v_->is_object(); }
  bool is_array() const { return v_->is_array(); }
  bool is_null() const { return v_->is_null(); }
  std::optional<NlohmannValue> member(std::string_view key) const {
    if (!v_->is_object()) return std::nullopt;
    const auto it = v_->find(key);
    if (it == v_->end()) return std::nullopt;
    return NlohmannValue(*it);
  }
  // Several members at once: each key's value, or none.
  template <std::size_t N>
  std::array<std::optional<NlohmannValue>, N> members(const std::array<std::string_view, N>& keys) const {
    std::array<std::optional<NlohmannValue>, N> found;
    for (std::size_t i = 0; i < N; ++i) found[i] = member(keys[i]);
    return found;
  }
  std::optional<std::string_view> string() const {
    if (!v_->is_string()) return std::nullopt;
    return std::string_view(v_->get_ref<const std::string&>());
  }
  std::optional<bool> boolean() const {
    if (!v_->is_boolean()) return std::nullopt;
    return v_->get<bool>();
  }
  // A JSON integer that fits in 64 bits and is not negative; floats never count.
  std::optional<std::uint64_t> non_negative_integer() const {
    if (v_->is_number_unsigned()) return v_->get<std::uint64_t>();
    if (v_->is_number_integer() && v_->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v_->get<std::int64_t>());
    }
    return std::nullopt;
  }
  std::size_t size() const { return v_->is_array() ? v_->size() : 0; }
  template <class F>
  void each_element(F&& f) const {
    if (!v_->is_array()) return;
    for (const json& item : *v_) f(NlohmannValue(item));
  }
  std::optional<NlohmannValue> front() const {
    if (!v_->is_array() || v_->empty()) return std::nullopt;
    return NlohmannValue(v_->front());
  }
  void write_text(std::string& out) const {
    switch (v_->type()) {
      case json::value_t::object: {
        // nlohmann's default object is a std::map: members are already in key byte order.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v_->items()) {
          if (!first) out.push_back(',');
          first = false;
          append_json_string(out, key);
          out.push_back(':');
          NlohmannValue(item).write_text(out);
        }
        out.push_back('}');
        break;
      }
      case json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const json& item : *v_) {
          if (!first) out.push_back(',');
          first = false;
          NlohmannValue(item).write_text(out);
        }
        out.push_back(']');
        break;
      }
      case json::value_t::string: append_json_string(out, v_->get_ref<const std::string&>()); break;
      default: write_number(out, *v_); break;  // numbers (round-trip text), booleans, null
    }
  }

 private:
  const json* v_;
};

// Member names are short: a byte loop beats a call to memcmp for each candidate.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class SimdValue {
 public:
  explicit SimdValue(simdjson::dom::element value) : v_(value) {}
  bool is_object() const { return v_.type() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return v_.type() == simdjson::dom::element_type::ARRAY; }
  bool is_null() const { return v_.type() == simdjson::dom::element_type::NULL_VALUE; }
  std::optional<SimdValue> member(std::string_view key) const {
    simdjson::dom::object object;
    if (v_.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<SimdValue> found;
    for (const auto field : object) {
      if (same_key(field.key, key)) found = SimdValue(field.value);  // the last one counts
    }
    return found;
  }
  // Several members in one pass over the object: each key's value (its last), or none.
  template <std::size_t N>
  std::array<std::optional<SimdValue>, N> members(const std::array<std::string_view, N>& keys) const {
    std::array<std::optional<SimdValue>, N> found;
    simdjson::dom::object object;
    if (v_.get_object().get(object) != simdjson::SUCCESS) return found;
    for (const auto field : object) {
      for (std::size_t i = 0; i < N; ++i) {
        if (same_key(field.key, keys[i])) found[i] = SimdValue(field.value);
      }
    }
    return found;
  }
  std::optional<std::string_view> string() const {
    std::string_view text;
    if (v_.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
  }
  std::optional<bool> boolean() const {
    bool value = false;
    if (v_.get_bool().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
  }
  std::optional<std::uint64_t> non_negative_integer() const {
    switch (v_.type()) {
      case simdjson::dom::element_type::UINT64: return v_.get_uint64().value_unsafe();
      case simdjson::dom::element_type::INT64: {
        const std::int64_t value = v_.get_int64().value_unsafe();
        if (value >= 0) return static_cast<std::uint64_t>(value);
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }
  std::size_t size() const {
    simdjson::dom::array array;
    return v_.get_array().get(array) == simdjson::SUCCESS ? array.size() : 0;
  }
  template <class F>
  void each_element(F&& f) const {
    simdjson::dom::array array;
    if (v_.get_array().get(array) != simdjson::SUCCESS) return;
    for (const simdjson::dom::element item : array) f(SimdValue(item));
  }
  std::optional<SimdValue> front() const {
    simdjson::dom::array array;
    if (v_.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
    for (const simdjson::dom::element item : array) return SimdValue(item);
    return std::nullopt;
  }
  void write_text(std::string& out) const {
    using Type = simdjson::dom::element_type;
    switch (v_.type()) {
      case Type::OBJECT: {
        // Members in ascending byte order of their keys, one per key (its last value).
        std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
        const simdjson::dom::object object = v_.get_object().value_unsafe();
        for (const auto field : object) members.emplace_back(field.key, field.value);
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
          if (out.back() != '{') out.push_back(',');
          append_json_string(out, members[i].first);
          out.push_back(':');
          SimdValue(members[i].second).write_text(out);
        }
        out.push_back('}');
        break;
      }
      case Type::ARRAY: {
        out.push_back('[');
        bool first = true;
        const simdjson::dom::array array = v_.get_array().value_unsafe();
        for (const simdjson::dom::element item : array) {
          if (!first) out.push_back(',');
          first = false;
          SimdValue(item).write_text(out);
        }
        out.push_back(']');
        break;
      }
      case Type::STRING: append_json_string(out, v_.get_string().value_unsafe()); break;
      case Type::INT64: write_number(out, json(v_.get_int64().value_unsafe())); break;
      case Type::UINT64: write_number(out, json(v_.get_uint64().value_unsafe())); break;
      case Type::DOUBLE: write_number(out, json(v_.get_double().value_unsafe())); break;
      case Type::BOOL: out += v_.get_bool().value_unsafe() ? "true" : "false"; break;
      case Type::NULL_VALUE: out += "null"; break;
    }
  }

 private:
  simdjson::dom::element v_;
};

// ---- The rules, for either reader ----

template <class Value>
std::optional<Value> as_object(std::optional<Value> value) {
  if (value && !value->is_object()) return std::nullopt;
  return value;
}

// The first element of a non-empty array, when it is an object.
template <class Value>
std::optional<Value> first_object(const std::optional<Value>& array) {
  if (!array) return std::nullopt;
  return as_object(array->front());
}

template <class Value>
std::optional<std::string> as_string(const std::optional<Value>& value) {
  const auto text = value ? value->string() : std::nullopt;
  if (!text) return std::nullopt;
  return std::string(*text);
}

template <class Value>
std::optional<std::string> str_member(const Value& value, std::string_view key) {
  return as_string(value.member(key));
}

template <class Value>
std::vector<std::string> string_list(const Value& value) {
  std::vector<std::string> list;
  value.each_element([&](const Value& item) {
    if (auto text = item.string()) list.emplace_back(*text);
  });
  return list;
}

template <class Value>
std::string to_text(const Value& value) {
  std::string out;
  value.write_text(out);
  return out;
}

// Each object is looked at once, for every member the rules read from it.
template <class Value>
std::expected<Outbound, OutboundError> read_outbound(const std::optional<Value>& outbound,
                                                     const std::vector<XhttpMode>& supported_modes) {
  const auto incomplete = std::unexpected(OutboundError::Incomplete);
  const auto ob = as_object(outbound);
  if (!ob) return incomplete;
  const auto [protocol, settings_value, stream_value] =
      ob->template members<3>({"protocol", "settings", "streamSettings"});
  if (as_string(protocol) != "vless") return incomplete;

  Outbound out;
  const auto settings = as_object(settings_value);
  const auto vnext = first_object(settings ? settings->member("vnext") : std::nullopt);
  if (!vnext) return incomplete;
  const auto [address, port, users] = vnext->template members<3>({"address", "port", "users"});
  auto address_text = as_string(address);
  if (!address_text) return incomplete;
  out.address = std::move(*address_text);

  if (port && !port->is_null()) {
    auto value = port->non_negative_integer();
    if (!value || *value == 0 || *value > 65535) return incomplete;
    out.port = static_cast<std::uint16_t>(*value);
  }

  const auto user = first_object(users);
  if (!user) return incomplete;
  const auto [id, encryption, flow] = user->template members<3>({"id", "encryption", "flow"});
  auto id_text = as_string(id);
  if (!id_text) return incomplete;
  out.id = std::move(*id_text);
  if (as_string(encryption) != "none") return incomplete;
  out.flow = as_string(flow).value_or("");

  const auto stream = as_object(stream_value);
  if (!stream) return incomplete;
  const auto [network_value, security_value, reality_value, tls_value, xhttp_value] =
      stream->template members<5>({"network", "security", "realitySettings", "tlsSettings", "xhttpSettings"});
  auto network = parse_network(as_string(network_value).value_or(""));
  if (!network) return incomplete;
  auto security = parse_security(as_string(security_value).value_or(""));
  if (!security) return incomplete;
  out.network = *network;
  out.security = *security;

  if (out.network == Network::Tcp && out.security == Security::Reality && out.flow != kVisionFlow) {
    return incomplete;
  }

  if (out.security == Security::Reality) {
    const auto rs = as_object(reality_value);
    if (!rs) return incomplete;
    auto [public_key, short_id, server_name, fingerprint, spider_x] =
        rs->template members<5>({"publicKey", "shortId", "serverName", "fingerprint", "spiderX"});
    auto key_text = as_string(public_key);
    auto short_id_text = as_string(short_id);
    auto server_name_text = as_string(server_name);
    auto fingerprint_text = as_string(fingerprint);
    if (!key_text || !short_id_text || !server_name_text || !fingerprint_text) return incomplete;
    out.reality = RealitySettings{std::move(*key_text), std::move(*short_id_text),
                                  std::move(*server_name_text), std::move(*fingerprint_text),
                                  as_string(spider_x)};
  } else {
    TlsSettings tls;
    if (const auto ts = as_object(tls_value)) {
      const auto [server_name, alpn, insecure] = ts->template members<3>({"serverName", "alpn", "allowInsecure"});
      tls.server_name = as_string(server_name);
      if (alpn) tls.alpn = string_list(*alpn);
      if (insecure) tls.allow_insecure = insecure->boolean();
    }
    out.tls = std::move(tls);
  }

  if (out.network == Network::Xhttp) {
    const auto xs = as_object(xhttp_value);
    if (!xs) return incomplete;
    const auto [path, mode_value, extra, host] = xs->template members<4>({"path", "mode", "extra", "host"});
    XhttpSettings xhttp;
    auto path_text = as_string(path);
    if (!path_text) return incomplete;
    xhttp.path = std::move(*path_text);
    auto mode = parse_xhttp_mode(as_string(mode_value).value_or(""));
    if (!mode) return incomplete;
    if (std::ranges::find(supported_modes, *mode) == supported_modes.end()) {
      return std::unexpected(OutboundError::ModeUnsupported);
    }
    xhttp.mode = *mode;
    if (extra && !extra->is_null()) {
      if (!extra->is_object()) return incomplete;
      xhttp.extra = to_text(*extra);
    }
    xhttp.host = as_string(host);
    out.xhttp = std::move(xhttp);
  }
  return out;
}

// Where each node name stands in the list: an open-addressing table of positions, looked up
// by the names the nodes themselves hold, so that indexing a large document allocates once.
class NameIndex {
 public:
  explicit NameIndex(std::size_t names) : slots_(std::bit_ceil(std::max<std::size_t>(names * 2, 16)), 0) {}
  // The slot of `name`: its position + 1, or 0 for a name not placed yet, which the caller
  // then fills in. The table never fills: it has room for twice the names it is built for.
  std::uint32_t& slot(std::string_view name, const std::vector<Node>& nodes) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
      std::uint32_t& slot = slots_[i];
      if (slot == 0 || nodes[slot - 1].name == name) return slot;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;
};

// Steps from the top-level value on.
template <class Value>
std::expected<SubscriptionDoc, SubscriptionParseError> read_document(const Value& root, const ParseContext& context) {
  using Kind = SubscriptionParseError::Kind;
  if (!root.is_object()) {
    return std::unexpected(SubscriptionParseError{
        Kind::Malformed,
        BiText{"Top-level JSON is not an object", "JSON سطح بالا شیء نیست"}.format()});
  }
  const auto [version_value, nodes] = root.template members<2>({"version", "nodes"});
  auto version = version_value ? version_value->non_negative_integer() : std::nullopt;
  if (!version) return std::unexpected(SubscriptionParseError{Kind::BadVersion, {}});
  if (!nodes || !nodes->is_array()) return std::unexpected(SubscriptionParseError{Kind::BadNodes, {}});

  SubscriptionDoc doc;
  doc.version = *version;
  doc.newer_version = *version > context.supported_version;
  const std::string placeholder = unnamed_node_text().format();
  doc.nodes.reserve(nodes->size());
  NameIndex positions(nodes->size());

  nodes->each_element([&](const Value& entry) {
    const auto [name_value, outbound_value] = entry.template members<2>({"name", "outbound"});
    std::optional<std::string_view> name = name_value ? name_value->string() : std::nullopt;
    if (name && name->empty()) name.reset();
    auto outbound = read_outbound(outbound_value, context.supported_modes);

    NodeStatus status = NodeStatus::Usable;
    if (!outbound || !name) {
      status = NodeStatus::IncompleteConfig;
      if (!outbound && outbound.error() == OutboundError::ModeUnsupported) {
        status = NodeStatus::UnsupportedVersion;
      } else if (!outbound && doc.newer_version) {
        status = NodeStatus::UnsupportedVersion;
      }
    }
    // Unusable placeholder nodes stand side by side; any other repeated name takes the
    // earlier entry's place.
    const std::string_view key = name ? *name : std::string_view(placeholder);
    Node* node = nullptr;
    if (status != NodeStatus::Usable && key == placeholder) {
      node = &doc.nodes.emplace_back();
    } else if (std::uint32_t& slot = positions.slot(key, doc.nodes); slot != 0) {
      node = &doc.nodes[slot - 1];
    } else {
      slot = static_cast<std::uint32_t>(doc.nodes.size() + 1);
      node = &doc.nodes.emplace_back();
    }
    node->name.assign(key);
    node->manual = false;
    node->status = status;
    if (status == NodeStatus::Usable) {
      node->outbound = std::move(*outbound);
    } else {
      node->outbound.reset();
    }
  });
  return doc;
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

}  // namespace

BiText unnamed_node_text() noexcept { return {"(Unnamed)", "(بدون نام)"}; }

std::optional<std::string> json_str_member(const json& value, std::string_view key) {
  return str_member(NlohmannValue(value), key);
}

std::vector<std::string> json_string_list(const json& value) { return string_list(NlohmannValue(value)); }

std::string json_to_text(const json& value) { return to_text(NlohmannValue(value)); }

std::expected<Outbound, OutboundError> parse_outbound(const json& entry,
                                                      const std::vector<XhttpMode>& supported_modes) {
  return read_outbound(NlohmannValue(entry).member("outbound"), supported_modes);
}

std::optional<json> parse_json(std::string_view text) {
  if (nested_too_deep(text)) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<SubscriptionDoc, SubscriptionParseError> parse_subscription_general(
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
  return read_document(NlohmannValue(root), context);
}

std::expected<SubscriptionDoc, SubscriptionParseError> parse_subscription(
    std::string_view text, const ParseContext& context) {
  // simdjson refuses nesting deeper than its limit, exactly where the general reader's
  // check does; anything it refuses goes to the general reader.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.allocate(text.size(), kMaxJsonDepth) == simdjson::SUCCESS &&
      parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    return read_document(SimdValue(root), context);
  }
  return parse_subscription_general(text, context);
}

}  // namespace qm
