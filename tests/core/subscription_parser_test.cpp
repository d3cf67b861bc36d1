/*
 * Checks how subscription text becomes a list of nodes: what refuses the whole document, and what
 * leaves a node in the list but marks it unusable. Builders supply valid nodes, tests edit them,
 * and doc wraps them for parse_subscription, often through parse_ok. A fault of the document gives
 * an error with a kind and a text; a fault of one node gives a NodeStatus and no outbound.
 * Messages and placeholder names follow a global language setting, so tests that switch it set it
 * back to English. The closing tests cover the JSON helpers directly.
 */
#include "core/subscription/parser.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

using nlohmann::json;
using Kind = SubscriptionParseError::Kind;

json with_name(json node, std::string name) {
  node["name"] = std::move(name);
  return node;
}

// The port differs from the default of 443, so a test can tell that it was read, and the number
// inside alpn has to be skipped.
json tls_node(std::string name = "N") {
  return with_name(json::parse(R"({"outbound":{"protocol":"vless",
    "settings":{"vnext":[{"address":"a.example","port":8443,
      "users":[{"id":"u-1","encryption":"none","flow":""}]}]},
    "streamSettings":{"network":"tcp","security":"tls",
      "tlsSettings":{"serverName":"sni.example","alpn":["h2",5,"http/1.1"],"allowInsecure":true}}}})"), name);
}

// Leaves out port and spiderX, to show the default of 443 and the empty optional.
json reality_node(std::string name = "R") {
  return with_name(json::parse(R"({"outbound":{"protocol":"vless",
    "settings":{"vnext":[{"address":"r.example",
      "users":[{"id":"u-2","encryption":"none","flow":"xtls-rprx-vision"}]}]},
    "streamSettings":{"network":"tcp","security":"reality",
      "realitySettings":{"publicKey":"pk","shortId":"ab","serverName":"cover.example","fingerprint":"chrome"}}}})"), name);
}

// Has neither flow nor tlsSettings, which may both be absent here, and lists the keys of extra
// unsorted to show that they come out sorted.
json xhttp_node(std::string name = "X") {
  return with_name(json::parse(R"({"outbound":{"protocol":"vless",
    "settings":{"vnext":[{"address":"x.example","port":443,
      "users":[{"id":"u-3","encryption":"none"}]}]},
    "streamSettings":{"network":"xhttp","security":"tls",
      "xhttpSettings":{"path":"/p","mode":"stream-one","host":"h.example",
        "extra":{"b":1,"a":{"y":2,"x":1}}}}}})"), name);
}

std::string doc(json nodes, json version = 1) {
  return json{{"version", version}, {"nodes", std::move(nodes)}}.dump();
}

// A refusal is recorded without ending the test, so an empty document stands in for the missing
// value.
SubscriptionDoc parse_ok(const std::string& text, ParseContext ctx = {}) {
  auto r = parse_subscription(text, ctx);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : SubscriptionDoc{};
}

TEST(SubscriptionDocument, TopLevelRefusals) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // The version is checked before the nodes: {} lacks both and gives BadVersion. It must be
  // written as an integer, so 1.0 and 1e0 are refused although they equal 1, and so is
  // 18446744073709551616, one more than 64 bits can hold.
  const Case cases[] = {
      {"[1,2]", Kind::Malformed},
      {"{", Kind::Malformed},
      {"{} x", Kind::Malformed},
      {"{}", Kind::BadVersion},
      {R"({"version":1})", Kind::BadNodes},
      {R"({"version":-1,"nodes":[]})", Kind::BadVersion},
      {R"({"version":1.0,"nodes":[]})", Kind::BadVersion},
      {R"({"version":1e0,"nodes":[]})", Kind::BadVersion},
      {R"({"version":18446744073709551616,"nodes":[]})", Kind::BadVersion},
      {R"({"version":"1","nodes":[]})", Kind::BadVersion},
      {R"({"version":1,"nodes":{}})", Kind::BadNodes},
  };
  for (const Case& c : cases) {
    auto r = parse_subscription(c.text, {});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(SubscriptionDocument, MalformedTexts) {
  set_language(Language::English);
  EXPECT_EQ(parse_subscription("[]", {}).error().text, "Top-level JSON is not an object");
  // The same input now gives another text, so the message follows the language set at the time of
  // the call.
  set_language(Language::Persian);
  EXPECT_EQ(parse_subscription("[]", {}).error().text, "JSON سطح بالا شیء نیست");
  set_language(Language::English);
  // The reader's own description names line and column.
  const std::string syntax = parse_subscription("{\n  \"version\": 1,\n  oops }", {}).error().text;
  EXPECT_NE(syntax.find("line 3"), std::string::npos) << syntax;
  EXPECT_NE(syntax.find("column"), std::string::npos) << syntax;
}

TEST(SubscriptionDocument, HostileNestingIsRefusedNotRecursed) {
  // The brackets balance and the text is well-formed JSON, so the refusal rests on the depth
  // alone. Recursing once per bracket could exhaust the stack.
  const std::string deep = "{\"version\":1,\"nodes\":[" + std::string(100000, '[') +
                           std::string(100000, ']') + "]}";
  auto r = parse_subscription(deep, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Malformed);
  // Brackets inside strings do not count.
  const std::string in_string = doc(json::array({{{"name", std::string(500, '[')}}}));
  EXPECT_TRUE(parse_subscription(in_string, {}).has_value());
}

// A newer version is flagged, not refused. An empty nodes array is valid, unlike a missing one.
TEST(SubscriptionDocument, NewerVersionAndEmptyNodes) {
  const auto d = parse_ok(doc(json::array(), 2));
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_EQ(d.version, 2u);
  EXPECT_TRUE(d.newer_version);
}

TEST(SubscriptionDocument, ReadsAllThreeKinds) {
  const auto d = parse_ok(doc(json::array({tls_node(), reality_node(), xhttp_node()})));
  ASSERT_EQ(d.nodes.size(), 3u);
  for (const Node& n : d.nodes) {
    EXPECT_EQ(n.status, NodeStatus::Usable) << n.name;
    EXPECT_FALSE(n.manual);
  }
  const Outbound& t = *d.nodes[0].outbound;
  EXPECT_EQ(t.port, 8443);
  EXPECT_EQ(t.tls->server_name, "sni.example");
  EXPECT_EQ(t.tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(t.tls->allow_insecure, true);
  EXPECT_FALSE(t.reality);

  const Outbound& r = *d.nodes[1].outbound;
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.reality->fingerprint, "chrome");
  EXPECT_FALSE(r.reality->spider_x);
  EXPECT_FALSE(r.tls);

  const Outbound& x = *d.nodes[2].outbound;
  EXPECT_EQ(x.xhttp->mode, XhttpMode::StreamOne);
  EXPECT_EQ(x.xhttp->host, "h.example");
  EXPECT_EQ(x.xhttp->extra, R"({"a":{"x":1,"y":2},"b":1})");
  // tls is set even without tlsSettings, with an empty alpn list.
  EXPECT_EQ(x.tls->alpn, std::vector<std::string>{});
}

// Each case edits a valid node; the expected status for a version-1 document.
TEST(SubscriptionDocument, OutboundRefusals) {
  // A null value with remove=false is written as null, which tests a null member apart from an
  // absent one.
  struct Case {
    const char* what;
    json node;
    std::string pointer;
    json value;  // null with remove=true deletes the member
    bool remove;
    NodeStatus expected;
  };
  const auto I = NodeStatus::IncompleteConfig;
  const auto U = NodeStatus::Usable;
  // A null port or extra counts as absent and stays usable, while a wrong type or a port outside 1
  // to 65535 does not. Strings must match exactly: None is refused, and so is a longer flow that
  // merely starts with the right one. An empty address passes, but a number in its place does not.
  const Case cases[] = {
      {"no encryption", tls_node(), "/outbound/settings/vnext/0/users/0/encryption", nullptr, true, I},
      {"encryption None", tls_node(), "/outbound/settings/vnext/0/users/0/encryption", "None", false, I},
      {"port null", tls_node(), "/outbound/settings/vnext/0/port", nullptr, false, U},
      {"port 0", tls_node(), "/outbound/settings/vnext/0/port", 0, false, I},
      {"port 65536", tls_node(), "/outbound/settings/vnext/0/port", 65536, false, I},
      {"port string", tls_node(), "/outbound/settings/vnext/0/port", "443", false, I},
      {"port fraction", tls_node(), "/outbound/settings/vnext/0/port", 443.5, false, I},
      {"protocol vmess", tls_node(), "/outbound/protocol", "vmess", false, I},
      {"network ws", tls_node(), "/outbound/streamSettings/network", "ws", false, I},
      {"security none", tls_node(), "/outbound/streamSettings/security", "none", false, I},
      {"no tlsSettings", tls_node(), "/outbound/streamSettings/tlsSettings", nullptr, true, U},
      {"empty vnext", tls_node(), "/outbound/settings/vnext", json::array(), false, I},
      {"address number", tls_node(), "/outbound/settings/vnext/0/address", 5, false, I},
      {"empty address", tls_node(), "/outbound/settings/vnext/0/address", "", false, U},
      {"reality empty flow", reality_node(), "/outbound/settings/vnext/0/users/0/flow", "", false, I},
      {"reality longer flow", reality_node(), "/outbound/settings/vnext/0/users/0/flow",
       "xtls-rprx-vision-udp443", false, I},
      {"reality no fingerprint", reality_node(), "/outbound/streamSettings/realitySettings/fingerprint",
       nullptr, true, I},
      {"reality over xhttp any flow", xhttp_node(), "/outbound/streamSettings/security", "reality", false,
       I /* no realitySettings */},
      {"unknown mode", xhttp_node(), "/outbound/streamSettings/xhttpSettings/mode", "stream", false, I},
      {"extra number", xhttp_node(), "/outbound/streamSettings/xhttpSettings/extra", 5, false, I},
      {"extra null", xhttp_node(), "/outbound/streamSettings/xhttpSettings/extra", nullptr, false, U},
      {"no path", xhttp_node(), "/outbound/streamSettings/xhttpSettings/path", nullptr, true, I},
      {"outbound not object", tls_node(), "/outbound", "x", false, I},
  };
  for (const Case& c : cases) {
    json node = c.node;
    const json::json_pointer ptr(c.pointer);
    // Deleting goes through the parent object, because assigning null would leave the member in
    // place.
    if (c.remove) node[ptr.parent_pointer()].erase(ptr.back());
    else node[ptr] = c.value;
    const auto d = parse_ok(doc(json::array({node})));
    ASSERT_EQ(d.nodes.size(), 1u) << c.what;
    EXPECT_EQ(d.nodes[0].status, c.expected) << c.what;
    // The outbound is present exactly when the node is usable; a partly read one is not handed
    // out.
    EXPECT_EQ(d.nodes[0].outbound.has_value(), c.expected == U) << c.what;
  }
}

// The flow rule depends on the network, since over tcp reality refuses an empty flow. An empty
// spiderX is kept as a value, distinct from an absent one.
TEST(SubscriptionDocument, RealityOverXhttpTakesAnyFlow) {
  json node = xhttp_node();
  node["outbound"]["streamSettings"]["security"] = "reality";
  node["outbound"]["streamSettings"]["realitySettings"] =
      json{{"publicKey", "pk"}, {"shortId", ""}, {"serverName", "s"}, {"fingerprint", "x"}, {"spiderX", ""}};
  node["outbound"]["settings"]["vnext"][0]["users"][0]["flow"] = "anything";
  const auto d = parse_ok(doc(json::array({node})));
  ASSERT_EQ(d.nodes[0].status, NodeStatus::Usable);
  EXPECT_EQ(d.nodes[0].outbound->flow, "anything");
  EXPECT_EQ(d.nodes[0].outbound->reality->spider_x, "");
  EXPECT_FALSE(d.nodes[0].outbound->tls);
}

// Fixes the order of the checks: path, then mode, then extra. Here stream-one is not supported, so
// the node is UnsupportedVersion before the bad extra of 5 counts; with the mode supported, that
// extra gives IncompleteConfig.
TEST(SubscriptionDocument, ModeSupportDecidesBeforeExtra) {
  ParseContext only_auto;
  only_auto.supported_modes = {XhttpMode::Auto};
  json node = xhttp_node();
  node["outbound"]["streamSettings"]["xhttpSettings"]["extra"] = 5;
  EXPECT_EQ(parse_ok(doc(json::array({node})), only_auto).nodes[0].status, NodeStatus::UnsupportedVersion);
  // Without a path it is incomplete even though the mode is unsupported.
  node["outbound"]["streamSettings"]["xhttpSettings"].erase("path");
  EXPECT_EQ(parse_ok(doc(json::array({node})), only_auto).nodes[0].status, NodeStatus::IncompleteConfig);
  ParseContext none;
  // An empty list supports no mode at all; it does not lift the restriction.
  none.supported_modes = {};
  EXPECT_EQ(parse_ok(doc(json::array({xhttp_node()})), none).nodes[0].status, NodeStatus::UnsupportedVersion);
}

TEST(SubscriptionDocument, PlaceholderNamesAndVersions) {
  set_language(Language::English);
  // A number, a node with an empty name and an empty object all get the placeholder, and they stay
  // three entries despite their equal names.
  auto d1 = parse_ok(doc(json::array({5, tls_node(""), json::object()})));
  ASSERT_EQ(d1.nodes.size(), 3u);
  for (const Node& n : d1.nodes) {
    EXPECT_EQ(n.name, "(Unnamed)");
    EXPECT_EQ(n.status, NodeStatus::IncompleteConfig);
    EXPECT_FALSE(n.outbound);
  }
  // The same 5 that is incomplete in version 1 counts as unsupported in version 2.
  auto d2 = parse_ok(doc(json::array({5}), 2));
  EXPECT_EQ(d2.nodes[0].status, NodeStatus::UnsupportedVersion);
  // A valid outbound without a name is incomplete whatever the version.
  EXPECT_EQ(parse_ok(doc(json::array({tls_node("")}), 2)).nodes[0].status, NodeStatus::IncompleteConfig);
  set_language(Language::Persian);
  EXPECT_EQ(parse_ok(doc(json::array({5}))).nodes[0].name, "(بدون نام)");
  set_language(Language::English);
}

// The last entry of a name wins even when it is worse, but it takes the place of the first: A, B,
// broken A become broken A, B.
TEST(SubscriptionDocument, LaterDuplicateTakesEarlierPlace) {
  json broken = tls_node("A");
  broken["outbound"]["protocol"] = "trojan";
  const auto d = parse_ok(doc(json::array({tls_node("A"), tls_node("B"), broken})));
  ASSERT_EQ(d.nodes.size(), 2u);
  EXPECT_EQ(d.nodes[0].name, "A");
  EXPECT_EQ(d.nodes[0].status, NodeStatus::IncompleteConfig);
  EXPECT_EQ(d.nodes[1].name, "B");
  // A usable node named like the placeholder is de-duplicated like any other.
  const auto p = parse_ok(doc(json::array({tls_node("(Unnamed)"), 7, tls_node("(Unnamed)")})));
  // The two usable nodes merge into one. The entry 7 has the same name only as a placeholder, so
  // it is neither replaced nor does it replace them.
  ASSERT_EQ(p.nodes.size(), 2u);
  EXPECT_EQ(p.nodes[0].status, NodeStatus::Usable);
  EXPECT_EQ(p.nodes[1].status, NodeStatus::IncompleteConfig);
}

// Equal values give equal text whatever the key order or spacing of the source, so the texts can
// be compared. Control characters are escaped, while é is written as it is.
TEST(JsonToText, CompactSortedAndEscaped) {
  const json a = json::parse(R"({"b":1,"a":{"y":2,"x":1}})");
  const json b = json::parse("{ \"a\" : { \"x\" : 1, \"y\" : 2 }, \"b\" : 1 }");
  EXPECT_EQ(json_to_text(a), R"({"a":{"x":1,"y":2},"b":1})");
  EXPECT_EQ(json_to_text(a), json_to_text(b));
  EXPECT_EQ(json_to_text(json::parse(R"({"s":"q\"\\\n\u0001é","n":[1.5,-2,true,null]})")),
            "{\"n\":[1.5,-2,true,null],\"s\":\"q\\\"\\\\\\n\\u0001é\"}");
}

// A member of another type and a value that is not an object both give no string. Lists skip
// entries that are not strings, and a value that is not an array gives an empty list.
TEST(JsonReaders, StringMembersAndLists) {
  const json v = json::parse(R"({"s":"x","n":1})");
  EXPECT_EQ(json_str_member(v, "s"), "x");
  EXPECT_FALSE(json_str_member(v, "n"));
  EXPECT_FALSE(json_str_member(json::array(), "s"));
  EXPECT_EQ(json_string_list(json::parse(R"(["h2",5,"http/1.1"])")),
            (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(json_string_list(v).empty());
}

}  // namespace
}  // namespace qm
