#include "core/model/share_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm {
namespace {

constexpr const char* kReality =
    "vless://uuid-1@node.example:8443?type=tcp&security=reality&sni=cover.example&pbk=PK&sid=ab&fp=chrome"
    "&flow=xtls-rprx-vision#Node%20One";

std::expected<Node, ShareLinkError> parse(std::string_view link,
                                          std::span<const XhttpMode> modes = kAllXhttpModes) {
  return parse_share_link(link, modes);
}

std::string error_text(std::string_view link, std::span<const XhttpMode> modes = kAllXhttpModes) {
  auto r = parse(link, modes);
  return r ? std::string("accepted") : r.error().display();
}

TEST(ShareLink, RefusalTexts) {
  set_language(Language::English);
  const XhttpMode only_auto[] = {XhttpMode::Auto};
  struct Case {
    std::string link;
    std::string expected;
  };
  const Case cases[] = {
      {"vless://u@h?type=ws", "Share link is missing required fields: name"},
      {"vless://u@h#%20", "Share link is missing required fields: name"},
      {"vless://nothing at all#   ", "Share link is missing required fields: name"},
      {"VLESS://u@h#n", "Not a valid vless:// share link: missing vless:// prefix"},
      {"vless://host#n", "Not a valid vless:// share link: missing uuid@host segment"},
      {"vless:// @h#n", "Share link is missing required fields: id"},
      {"vless://u@:443#n", "Share link is missing required fields: address"},
      {"vless://u@h#n", "Share link is missing required fields: network, security, serverName"},
      {"vless://u@h?type=tcp&security=reality&sni=s#n",
       "Share link is missing required fields: publicKey, shortId, fingerprint, flow"},
      {"vless://u@h?type=ws&security=tls#n",
       "Invalid share link parameter value: network=ws (only tcp/xhttp supported)"},
      {"vless://u@h?type=ws&security=ssl&sni=s#n",
       "Invalid share link parameter value: network=ws (only tcp/xhttp supported); security=ssl (only "
       "reality/tls supported)"},
      {"vless://u@h?type=tcp&security=reality&sni=s&pbk=k&sid=1&fp=f&flow=xtls-rprx-vision-udp443#n",
       "Invalid share link parameter value: flow=xtls-rprx-vision-udp443 (reality+tcp requires "
       "xtls-rprx-vision)"},
      {"vless://u@h?type=xhttp&security=tls&sni=s&path=/p&mode=bogus#n",
       "Invalid share link parameter value: mode=bogus (only auto/packet-up/stream-up/stream-one "
       "supported)"},
      {"vless://u@h?type=xhttp&security=tls&sni=s&path=/p#n", "Share link is missing required fields: mode"},
      {"vless://u@h?type=xhttp&security=tls&sni=&serverName=s&mode=auto#n",
       "Share link is missing required fields: serverName, path"},
      {"vless://u@h:0?type=tcp#n", "Invalid share link parameter value: port=0 (must be an integer 1-65535)"},
      {"vless://u@h:65536#n", "Invalid share link parameter value: port=65536 (must be an integer 1-65535)"},
      {"vless://u@h:-1#n", "Invalid share link parameter value: port=-1 (must be an integer 1-65535)"},
      {"vless://u@h:44a#n", "Invalid share link parameter value: port=44a (must be an integer 1-65535)"},
      {"vless://u@h?type=tcp&security=tls&%73ni=s#n", "Share link is missing required fields: serverName"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.link), c.expected) << c.link;

  // An unsupported mode hides the missing path.
  EXPECT_EQ(error_text("vless://u@h?type=xhttp&security=tls&sni=s&mode=stream-one#n", only_auto),
            "Share link parameter is not supported locally: mode=stream-one");
}

TEST(ShareLink, PersianTexts) {
  set_language(Language::Persian);
  EXPECT_EQ(error_text("vless://u@h"), "لینک اشتراک فیلدهای الزامی را ندارد: name");
  EXPECT_EQ(error_text("vless://u@h:0#n"),
            "مقدار پارامتر لینک اشتراک نامعتبر است: port=0 (باید عدد صحیح ۱ تا ۶۵۵۳۵ باشد)");
  EXPECT_EQ(error_text("http://u@h#n"), "لینک اشتراک vless:// معتبر نیست: پیشوند vless:// وجود ندارد");
  // The error renders in the language current when it is shown; its detail keeps its own.
  auto r = parse("vless://u@h?type=ws&security=tls&sni=s#n");
  set_language(Language::English);
  EXPECT_EQ(r.error().display(),
            "Invalid share link parameter value: network=ws (فقط tcp/xhttp پشتیبانی میشود)");
}

// The fuzz target reads its first byte as the language switch: each seed is a switch byte
// and then a link that parses, so fuzzing starts from inputs that reach the parser's depths.
TEST(ShareLink, FuzzSeedsAreASwitchByteThenAUsableLink) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QM_FUZZ_SEEDS "/share_link")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(seed.size(), 2u) << entry.path();
    EXPECT_TRUE(seed[0] == '0' || seed[0] == '1') << entry.path();
    const auto node = parse_share_link(std::string_view(seed).substr(1), kAllXhttpModes);
    EXPECT_TRUE(node.has_value()) << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 2u);
}

TEST(ShareLink, RealityLink) {
  auto r = parse(std::string("  ") + kReality + "\n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "Node One");
  EXPECT_TRUE(r->manual);
  EXPECT_EQ(r->status, NodeStatus::Usable);
  const Outbound& o = *r->outbound;
  EXPECT_EQ(o.address, "node.example");
  EXPECT_EQ(o.port, 8443);
  EXPECT_EQ(o.id, "uuid-1");
  EXPECT_EQ(o.flow, "xtls-rprx-vision");
  EXPECT_EQ(o.reality, (RealitySettings{"PK", "ab", "cover.example", "chrome", std::nullopt}));
  EXPECT_FALSE(o.tls);
  EXPECT_FALSE(o.xhttp);
}

TEST(ShareLink, XhttpLinkOverTls) {
  auto r = parse("vless://u@[2001:db8::1]:2053?type=xhttp&security=tls&serverName=s.example&path=%2Fup"
                 "&mode=packet-up&host=%20&flow=anything#x");
  ASSERT_TRUE(r) << r.error().display();
  const Outbound& o = *r->outbound;
  EXPECT_EQ(o.address, "2001:db8::1");
  EXPECT_EQ(o.port, 2053);
  EXPECT_EQ(o.flow, "anything");
  EXPECT_EQ(o.tls, (TlsSettings{"s.example", {}, std::nullopt}));
  EXPECT_EQ(o.xhttp, (XhttpSettings{"/up", std::nullopt, std::nullopt, XhttpMode::PacketUp}));
}

TEST(ShareLink, HostAndPortForms) {
  struct Case {
    std::string authority;
    std::string address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"u@h", "h", 443},          {"u@h:", "h", 443},        {"u@h:+443", "h", 443},
      {"u@[::1]", "::1", 443},    {"u@[::1]:80", "::1", 80}, {"u@[::1]x:80", "::1", 443},
      {"u@[::1", "::1", 443},     {"u@a:b:9", "a:b", 9},
  };
  for (const Case& c : cases) {
    auto r = parse("vless://" + c.authority + "?type=tcp&security=tls&sni=s#n");
    ASSERT_TRUE(r) << c.authority << ": " << r.error().display();
    EXPECT_EQ(r->outbound->address, c.address) << c.authority;
    EXPECT_EQ(r->outbound->port, c.port) << c.authority;
  }
}

TEST(ShareLink, QueryRules) {
  // First occurrence counts; empty spiderX is kept as empty; host of an xhttp link taken.
  auto r = parse("vless://u@h?sni=first&sni=second&type=xhttp&security=reality&pbk=k&sid=s&fp=f"
                 "&spiderX=&path=/&mode=auto&host=cdn.example&noeq&=v#n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outbound->reality->server_name, "first");
  EXPECT_EQ(r->outbound->reality->spider_x, "");
  EXPECT_EQ(r->outbound->flow, "");
  EXPECT_EQ(r->outbound->xhttp->host, "cdn.example");
}

TEST(ShareLink, NameDecoding) {
  const std::string base = "vless://u@h?type=tcp&security=tls&sni=s#";
  EXPECT_EQ(parse(base + "%E2%9C%93")->name, "\u2713");
  EXPECT_EQ(parse(base + "50%")->name, "50%");
  EXPECT_EQ(parse(base + "a+b")->name, "a+b");
  EXPECT_EQ(parse(base + " x%20")->name, " x ");
  EXPECT_EQ(parse(base + "a#b")->name, "a#b");
}

TEST(PercentDecode, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"%41%62", "Ab"},  {"%4", "%4"},       {"%zz1", "%zz1"},  {"100%", "100%"},
      {"+", "+"},        {"%ff", "\uFFFD"},  {"%C3%A9", "\u00e9"}, {"%E2%9C", "\uFFFD"},
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(QueryParams, RequiredCountsBlankAsMissing) {
  const QueryParams params = {{"a", " "}, {"b", "x"}, {"b", "y"}};
  std::vector<std::string> missing;
  EXPECT_EQ(query_param(params, "b"), "x");
  EXPECT_FALSE(query_param(params, "c"));
  EXPECT_FALSE(required_param(params, "a", "A", missing));
  EXPECT_EQ(required_param(params, "b", "B", missing), "x");
  EXPECT_FALSE(required_param(params, "c", "C", missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"A", "C"}));
}

}  // namespace
}  // namespace qm
