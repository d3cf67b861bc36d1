#include "core/model/subscription_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/model/json_text.hpp"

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
  // `f` for each of the first `limit` elements; the number of elements.
  template <class F>
  std::size_t each_element(F&& f, std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
    if (!v_->is_array()) return 0;
    const std::size_t count = v_->size();
    for (std::size_t i = 0; i < std::min(count, limit); ++i) f(NlohmannValue((*v_)[i]));
    return count;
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
  // Several members in one pass over the object: each key's value (its last), or none. The
  // keys must differ from each other.
  template <std::size_t N>
  std::array<std::optional<SimdValue>, N> members(const std::array<std::string_view, N>& keys) const {
    std::array<std::optional<SimdValue>, N> found;
    simdjson::dom::object object;
    if (v_.get_object().get(object) != simdjson::SUCCESS) return found;
    for (const auto field : object) {
      for (std::size_t i = 0; i < N; ++i) {
        if (same_key(field.key, keys[i])) {
          found[i] = SimdValue(field.value);
          break;  // the keys asked for differ from each other
        }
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
  // `f` for each of the first `limit` elements; the number of elements (counted, because
  // the array's own count stops at 2^24 - 1).
  template <class F>
  std::size_t each_element(F&& f, std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
    simdjson::dom::array array;
    if (v_.get_array().get(array) != simdjson::SUCCESS) return 0;
    std::size_t count = 0;
    for (const simdjson::dom::element item : array) {
      if (count++ < limit) f(SimdValue(item));
    }
    return count;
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
        // A small object is sorted on the stack (by insertion, which keeps equal keys in
        // order); a larger one in a list of its own.
        using Member = std::pair<std::string_view, simdjson::dom::element>;
        const simdjson::dom::object object = v_.get_object().value_unsafe();
        const auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
        std::array<Member, 16> few;
        std::vector<Member> many;
        std::size_t count = 0;
        if (object.size() <= few.size()) {
          for (const auto field : object) {
            std::size_t i = count++;
            for (; i > 0 && by_key({field.key, field.value}, few[i - 1]); --i) few[i] = few[i - 1];
            few[i] = {field.key, field.value};
          }
        } else {
          for (const auto field : object) many.emplace_back(field.key, field.value);
          std::stable_sort(many.begin(), many.end(), by_key);
          count = many.size();
        }
        const std::span<const Member> members = many.empty() ? std::span<const Member>(few.data(), count)
                                                             : std::span<const Member>(many);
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

// The text of a string value, a view into the reader's own copy: nothing is copied until a
// field of the node takes it.
template <class Value>
std::optional<std::string_view> string_of(const std::optional<Value>& value) {
  return value ? value->string() : std::nullopt;
}

// Copies a string value into `out`; false (and `out` untouched) when the value is not a string.
template <class Value>
bool take_string(std::string& out, const std::optional<Value>& value) {
  const auto text = string_of(value);
  if (!text) return false;
  out.assign(*text);
  return true;
}

// A string value, or none when the value is absent or not a string.
template <class Value>
void take_optional_string(std::optional<std::string>& out, const std::optional<Value>& value) {
  if (const auto text = string_of(value)) out.emplace(*text);
}

template <class Value>
std::optional<std::string> as_string(const std::optional<Value>& value) {
  const auto text = string_of(value);
  if (!text) return std::nullopt;
  return std::string(*text);
}

template <class Value>
std::optional<std::string> str_member(const Value& value, std::string_view key) {
  return as_string(value.member(key));
}

template <class Value>
void append_string_list(std::vector<std::string>& list, const Value& value) {
  list.reserve(value.size());
  value.each_element([&](const Value& item) {
    if (auto text = item.string()) list.emplace_back(*text);
  });
}

template <class Value>
std::vector<std::string> string_list(const Value& value) {
  std::vector<std::string> list;
  append_string_list(list, value);
  return list;
}

template <class Value>
std::string to_text(const Value& value) {
  std::string out;
  value.write_text(out);
  return out;
}

// Each object is looked at once, for every member the rules read from it. The outbound is
// built in place in `out`, a default Outbound; on failure `out` holds whatever was read
// before it and the caller drops it.
template <class Value>
std::expected<void, OutboundError> read_outbound(Outbound& out, const std::optional<Value>& outbound,
                                                 const std::vector<XhttpMode>& supported_modes) {
  const auto incomplete = std::unexpected(OutboundError::Incomplete);
  const auto ob = as_object(outbound);
  if (!ob) return incomplete;
  const auto [protocol, settings_value, stream_value] =
      ob->template members<3>({"protocol", "settings", "streamSettings"});
  if (string_of(protocol) != "vless") return incomplete;

  const auto settings = as_object(settings_value);
  const auto vnext = first_object(settings ? settings->member("vnext") : std::nullopt);
  if (!vnext) return incomplete;
  const auto [address, port, users] = vnext->template members<3>({"address", "port", "users"});
  if (!take_string(out.address, address)) return incomplete;

  if (port && !port->is_null()) {
    auto value = port->non_negative_integer();
    if (!value || *value == 0 || *value > 65535) return incomplete;
    out.port = static_cast<std::uint16_t>(*value);
  }

  const auto user = first_object(users);
  if (!user) return incomplete;
  const auto [id, encryption, flow] = user->template members<3>({"id", "encryption", "flow"});
  if (!take_string(out.id, id)) return incomplete;
  if (string_of(encryption) != "none") return incomplete;
  take_string(out.flow, flow);

  const auto stream = as_object(stream_value);
  if (!stream) return incomplete;
  const auto [network_value, security_value, reality_value, tls_value, xhttp_value] =
      stream->template members<5>({"network", "security", "realitySettings", "tlsSettings", "xhttpSettings"});
  auto network = parse_network(string_of(network_value).value_or(""));
  if (!network) return incomplete;
  auto security = parse_security(string_of(security_value).value_or(""));
  if (!security) return incomplete;
  out.network = *network;
  out.security = *security;

  if (out.network == Network::Tcp && out.security == Security::Reality && out.flow != kVisionFlow) {
    return incomplete;
  }

  if (out.security == Security::Reality) {
    const auto rs = as_object(reality_value);
    if (!rs) return incomplete;
    const auto [public_key, short_id, server_name, fingerprint, spider_x] =
        rs->template members<5>({"publicKey", "shortId", "serverName", "fingerprint", "spiderX"});
    if (!string_of(public_key) || !string_of(short_id) || !string_of(server_name) || !string_of(fingerprint)) {
      return incomplete;
    }
    RealitySettings& reality = out.reality.emplace();
    take_string(reality.public_key, public_key);
    take_string(reality.short_id, short_id);
    take_string(reality.server_name, server_name);
    take_optional_string(reality.fingerprint, fingerprint);
    take_optional_string(reality.spider_x, spider_x);
  } else {
    TlsSettings& tls = out.tls.emplace();
    if (const auto ts = as_object(tls_value)) {
      const auto [server_name, alpn, insecure] = ts->template members<3>({"serverName", "alpn", "allowInsecure"});
      take_optional_string(tls.server_name, server_name);
      if (alpn) append_string_list(tls.alpn, *alpn);
      if (insecure) tls.allow_insecure = insecure->boolean();
    }
  }

  if (out.network == Network::Xhttp) {
    const auto xs = as_object(xhttp_value);
    if (!xs) return incomplete;
    const auto [path, mode_value, extra, host] = xs->template members<4>({"path", "mode", "extra", "host"});
    const auto path_text = string_of(path);
    if (!path_text) return incomplete;
    auto mode = parse_xhttp_mode(string_of(mode_value).value_or(""));
    if (!mode) return incomplete;
    if (std::ranges::find(supported_modes, *mode) == supported_modes.end()) {
      return std::unexpected(OutboundError::ModeUnsupported);
    }
    if (extra && !extra->is_null() && !extra->is_object()) return incomplete;
    XhttpSettings& xhttp = out.xhttp.emplace();
    xhttp.path.assign(*path_text);
    xhttp.mode = *mode;
    if (extra && !extra->is_null()) {
      // Room for the usual few short members at once, rather than growing into it twice.
      std::string& text = xhttp.extra.emplace();
      text.reserve(64);
      extra->write_text(text);
    }
    take_optional_string(xhttp.host, host);
  }
  return {};
}

// Where each node name stands in the list: an open-addressing table of positions, looked up
// by the names the nodes themselves hold, so that indexing a large document allocates once.
// Each slot keeps part of its name's hash beside the position, so a probe reads a node's
// name only when the hashes agree.
class NameIndex {
 public:
  explicit NameIndex(std::size_t names) : slots_(std::bit_ceil(std::max<std::size_t>(names * 2, 16))) {}
  // The hash of `name`, its first slot being fetched meanwhile: the caller reads the rest of
  // the entry before it looks the name up.
  std::uint64_t hash(std::string_view name) const {
    const std::uint64_t hash = std::hash<std::string_view>{}(name);
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    return hash;
  }
  // The position of the node named `name` (`hash` is hash(name)); a name not placed yet is
  // placed at `position` (whose node takes that name), which is then returned. The table
  // never fills: it has room for twice the names it is built for.
  std::uint32_t find_or_place(std::uint64_t hash, std::string_view name, const std::vector<Node>& nodes,
                              std::uint32_t position) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == 0) {
        slot = {position + 1, tag};
        return position;
      }
      if (slot.tag == tag && nodes[slot.position - 1].name == name) return slot.position - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t position = 0;  // + 1; 0 for an empty slot
    std::uint32_t tag = 0;
  };
  std::vector<Slot> slots_;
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
  const std::size_t kept = std::min(nodes->size(), context.max_entries);
  doc.nodes.reserve(kept);
  NameIndex positions(kept);

  const std::size_t entries = nodes->each_element([&](const Value& entry) {
    const auto [name_value, outbound_value] = entry.template members<2>({"name", "outbound"});
    std::optional<std::string_view> name = name_value ? name_value->string() : std::nullopt;
    if (name && name->empty()) name.reset();
    const std::string_view key = name ? *name : std::string_view(placeholder);
    const std::uint64_t key_hash = positions.hash(key);
    // Each entry is built in place at the end of the list (the list has room for every
    // entry), and moved only when its name is already taken. The node and its outbound are
    // made from a first member, which spares zero-filling them whole before their members
    // are made (as `Node()` would).
    Node& fresh = doc.nodes.emplace_back(std::string());
    auto outbound = read_outbound(fresh.outbound.emplace(std::string()), outbound_value, context.supported_modes);

    NodeStatus status = NodeStatus::Usable;
    if (!outbound || !name) {
      status = NodeStatus::IncompleteConfig;
      if (!outbound && outbound.error() == OutboundError::ModeUnsupported) {
        status = NodeStatus::UnsupportedVersion;
      } else if (!outbound && doc.newer_version) {
        status = NodeStatus::UnsupportedVersion;
      }
      fresh.outbound.reset();
    }
    fresh.status = status;
    // Unusable placeholder nodes stand side by side; any other repeated name takes the
    // earlier entry's place.
    if (status == NodeStatus::Usable || key != placeholder) {
      const auto position = static_cast<std::uint32_t>(doc.nodes.size() - 1);
      if (const std::uint32_t earlier = positions.find_or_place(key_hash, key, doc.nodes, position); earlier != position) {
        Node& node = doc.nodes[earlier];
        node.status = status;
        node.outbound = std::move(fresh.outbound);
        doc.nodes.pop_back();
        return;
      }
    }
    fresh.name.assign(key);
  }, context.max_entries);
  doc.entries_left_out = entries - std::min(entries, context.max_entries);
  return doc;
}

// What the general reader keeps of a document while it builds it: the top-level "version"
// and the first `limit` entries of the top-level "nodes", nothing the rules never read (the
// other top-level members, every element of a top-level array). A document of millions of
// entries then costs no more than one within the bound. (nlohmann calls this for each value
// as it ends; returning false leaves the value out.)
class DocumentBound {
 public:
  explicit DocumentBound(std::size_t limit) : limit_(limit) {}

  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    const bool ends_value = event == Event::value || event == Event::object_end || event == Event::array_end;
    if (depth == 0 && event == Event::object_start) root_is_object_ = true;
    if (depth == 1 && event == Event::key) {
      const auto* key = parsed.get_ptr<const std::string*>();
      member_ = !key ? Member::Other : *key == "version" ? Member::Version : *key == "nodes" ? Member::Nodes : Member::Other;
      if (member_ == Member::Nodes) seen_ = 0;  // a repeated "nodes": its last value counts
      return true;
    }
    if (depth == 1 && ends_value) return root_is_object_ && member_ != Member::Other;
    if (depth == 2 && ends_value && member_ == Member::Nodes) return seen_++ < limit_;
    return true;
  }

  // Entries of "nodes" left out past the limit.
  std::uint64_t left_out() const { return seen_ > limit_ ? seen_ - limit_ : 0; }

 private:
  enum class Member : std::uint8_t { Other, Version, Nodes };
  std::size_t limit_;
  bool root_is_object_ = false;
  Member member_ = Member::Other;
  std::uint64_t seen_ = 0;
};

// The general reader's description of a syntax error, from a pass that builds no values.
struct ErrorText final : nlohmann::json_sax<json> {
  std::string text;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    text = error.what();
    return false;
  }
};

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
  Outbound out;
  if (auto read = read_outbound(out, NlohmannValue(entry).member("outbound"), supported_modes); !read) {
    return std::unexpected(read.error());
  }
  return out;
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
  DocumentBound bound(context.max_entries);
  json root = json::parse(text, std::ref(bound), /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    // Read again, building nothing, only for the reader's own description (line, column).
    ErrorText error;
    json::sax_parse(text, &error);
    return std::unexpected(SubscriptionParseError{Kind::Malformed, error.text.empty() ? "invalid JSON" : error.text});
  }
  auto doc = read_document(NlohmannValue(root), context);
  if (doc) doc->entries_left_out += bound.left_out();
  return doc;
}

std::expected<SubscriptionDoc, SubscriptionParseError> parse_subscription(
    std::string_view text, const ParseContext& context) {
  // simdjson refuses nesting deeper than its limit, exactly where the general reader's
  // check does; anything it refuses goes to the general reader.
  // A UTF-8 byte order mark, which the general reader skips, is skipped here too: the
  // fast reader refuses it, and the slower one need not read a whole document for it.
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.allocate(body.size(), kMaxJsonDepth) == simdjson::SUCCESS &&
      parser.parse(body.data(), body.size()).get(root) == simdjson::SUCCESS) {
    return read_document(SimdValue(root), context);
  }
  return parse_subscription_general(text, context);
}

}  // namespace qm
