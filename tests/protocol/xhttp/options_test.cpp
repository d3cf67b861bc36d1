// XHTTP options from `extra`, the request authority and session id, and the URLs and heads
// of the three modes.

#include "protocol/xhttp/options.hpp"
#include "protocol/xhttp/request.hpp"

#include <gtest/gtest.h>

#include <set>

#include "protocol/tls/crypto.hpp"

namespace qm::xhttp {
namespace {

XhttpSettings settings(std::optional<std::string> extra, std::string path = "/p") {
  return XhttpSettings{std::move(path), std::nullopt, std::move(extra), XhttpMode::PacketUp};
}

TEST(XhttpOptions, DefaultsWhenExtraIsAbsentOrBlank) {
  for (const char* extra : {"", "   ", "\t\xE3\x80\x80\n", "{}", R"({"unknown": [1, 2], "XPaddingBytes": 5})"}) {
    auto options = parse_xhttp_options(settings(extra));
    ASSERT_TRUE(options) << extra << ": " << options.error().display();
    EXPECT_EQ(options->x_padding_bytes, (XhttpRange{100, 1000}));
    EXPECT_EQ(options->sc_max_each_post_bytes, (XhttpRange{1000000, 1000000}));
    EXPECT_EQ(options->sc_min_posts_interval_ms, (XhttpRange{30, 30}));
    EXPECT_FALSE(options->no_grpc_header);
    EXPECT_TRUE(options->headers.empty());
  }
  auto absent = parse_xhttp_options(settings(std::nullopt));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->path, "/p");
  EXPECT_EQ(absent->mode, XhttpMode::PacketUp);
}

TEST(XhttpOptions, RefusalsOfExtra) {
  struct Case {
    const char* extra;
    const char* text;
  };
  const Case cases[] = {
      {"[]", "extra 必须是 JSON 对象"},
      {"5", "extra 必须是 JSON 对象"},
      {R"({"xPaddingBytes": {"from": 0, "to": 10}})", "xPaddingBytes 不可禁用"},
      {R"({"xPaddingBytes": {"from": 10, "to": 0}})", "xPaddingBytes 不可禁用"},
      {R"({"xPaddingBytes": {"from": 5}})", "xPaddingBytes 非法"},
      {R"({"xPaddingBytes": 100})", "区间字段必须是对象"},
      {R"({"xPaddingBytes": {"from": -1, "to": 5}})", "区间端点非法（须 0..=u32::MAX）"},
      {R"({"xPaddingBytes": {"from": 5.0, "to": 5}})", "区间端点非法（须 0..=u32::MAX）"},
      {R"({"xPaddingBytes": {"from": 5, "to": "6"}})", "区间端点非法（须 0..=u32::MAX）"},
      {R"({"xPaddingBytes": {"from": 4294967296, "to": 5}})", "区间端点超出 u32 上限（拒绝静默截断）"},
      {R"({"xPaddingBytes": {"from": 1048577, "to": 1048577}})",
       "xPaddingBytes 超出合理上限（≤1048576，防恶意大 padding OOM）"},
      {R"({"scMaxEachPostBytes": {"from": 16777217, "to": 0}})",
       "scMaxEachPostBytes 超出合理上限（≤16777216，防恶意大块 OOM）"},
      {R"({"scMaxEachPostBytes": []})", "区间字段必须是对象"},
      {R"({"scMinPostsIntervalMs": {"from": 1, "to": -3}})", "区间端点非法（须 0..=u32::MAX）"},
      {R"({"xPaddingObfs": false})", "xPaddingObfs 本版本不支持"},
      {R"({"xPaddingObfs": null})", "xPaddingObfs 本版本不支持"},
      {R"({"xPaddingObfs": "base64"})", "xPaddingObfs 本版本不支持"},
      {R"({"noGRPCHeader": "true"})", "noGRPCHeader 必须为布尔"},
      {R"({"headers": "a: b"})", "headers 必须是对象"},
      {R"({"headers": {"Host": "a"}})", "headers 不能包含 host"},
      {R"({"headers": {"HOST": 5}})", "headers 不能包含 host"},
      {R"({"headers": {"a": 5}})", "headers 值必须为字符串"},
      {R"({"headers": {"x-a": "1\n2"}})", "headers 值非法: x-a"},
      {R"({"headers": {"x-a": "1\u007f"}})", "headers 值非法: x-a"},
      // HTTP/2 has no connection-specific fields and no pseudo-headers of the user's.
      {R"({"headers": {"Connection": "close"}})", "headers 不能包含 HTTP/2 禁止的头: Connection"},
      {R"({"headers": {"keep-alive": "5"}})", "headers 不能包含 HTTP/2 禁止的头: keep-alive"},
      {R"({"headers": {"Transfer-Encoding": "chunked"}})",
       "headers 不能包含 HTTP/2 禁止的头: Transfer-Encoding"},
      {R"({"headers": {"upgrade": "h2c"}})", "headers 不能包含 HTTP/2 禁止的头: upgrade"},
      {R"({"headers": {"proxy-connection": "x"}})", "headers 不能包含 HTTP/2 禁止的头: proxy-connection"},
      {R"({"headers": {"te": "gzip"}})", "headers 不能包含 HTTP/2 禁止的头: te"},
      {R"({"headers": {":path": "/x"}})", "headers 不能包含 HTTP/2 禁止的头: :path"},
      // The key that sorts first decides.
      {R"({"xPaddingBytes": 1, "headers": 2})", "headers 必须是对象"},
      {R"({"xPaddingObfs": 1, "noGRPCHeader": 1})", "noGRPCHeader 必须为布尔"},
  };
  for (const auto& c : cases) {
    auto options = parse_xhttp_options(settings(c.extra, ""));
    ASSERT_FALSE(options) << c.extra;
    EXPECT_EQ(options.error(), XhttpError::invalid_extra(c.text)) << c.extra;
  }
  auto syntax = parse_xhttp_options(settings("{"));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, XhttpError::Kind::InvalidExtra);
  EXPECT_NE(syntax.error().text.find("line 1, column 2"), std::string::npos) << syntax.error().text;
  EXPECT_EQ(syntax.error().display().rfind("xhttp extra 配置非法: ", 0), 0u);
}

TEST(XhttpOptions, AcceptedValues) {
  struct Case {
    const char* extra;
    XhttpRange padding;
    XhttpRange post;
    XhttpRange interval;
    bool no_grpc;
  };
  const Case cases[] = {
      {R"({"xPaddingBytes": {"from": 1048576, "to": 1048576}})", {1048576, 1048576}, {1000000, 1000000}, {30, 30}, false},
      {R"({"xPaddingBytes": {"from": 500, "to": 100, "x": "y"}})", {500, 100}, {1000000, 1000000}, {30, 30}, false},
      {R"({"scMaxEachPostBytes": {"from": 5, "to": 0}})", {100, 1000}, {1000000, 1000000}, {30, 30}, false},
      {R"({"scMaxEachPostBytes": {"from": 1, "to": 16777216}})", {100, 1000}, {1, 16777216}, {30, 30}, false},
      {R"({"scMaxEachPostBytes": {"to": "anything"}})", {100, 1000}, {1000000, 1000000}, {30, 30}, false},
      {R"({"scMinPostsIntervalMs": {"from": 0, "to": 4294967295}})", {100, 1000}, {1000000, 1000000}, {0, 4294967295u}, false},
      {R"({"scMinPostsIntervalMs": {"from": 7, "to": 0}})", {100, 1000}, {1000000, 1000000}, {30, 30}, false},
      {R"({"noGRPCHeader": true, "xPaddingObfs": "none"})", {100, 1000}, {1000000, 1000000}, {30, 30}, true},
  };
  for (const auto& c : cases) {
    auto options = parse_xhttp_options(settings(c.extra));
    ASSERT_TRUE(options) << c.extra << ": " << options.error().display();
    EXPECT_EQ(options->x_padding_bytes, c.padding) << c.extra;
    EXPECT_EQ(options->sc_max_each_post_bytes, c.post) << c.extra;
    EXPECT_EQ(options->sc_min_posts_interval_ms, c.interval) << c.extra;
    EXPECT_EQ(options->no_grpc_header, c.no_grpc) << c.extra;
  }
  auto headers = parse_xhttp_options(settings(R"({"headers": {"B": "1", "A": "2\tx", "C": "\u00e9", "te": "trailers"}})"));
  ASSERT_TRUE(headers) << headers.error().display();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers->headers, (Pairs{{"A", "2\tx"}, {"B", "1"}, {"C", "\xC3\xA9"}, {"te", "trailers"}}));
}

TEST(XhttpOptions, EmptyPathIsIncompleteAfterExtra) {
  EXPECT_EQ(parse_xhttp_options(settings("{}", "")).error(), XhttpError::config_incomplete());
  EXPECT_EQ(parse_xhttp_options(settings("[]", "")).error().kind, XhttpError::Kind::InvalidExtra);
  EXPECT_EQ(XhttpError::config_incomplete().display(), "xhttp 配置不完整");
  EXPECT_EQ(XhttpError::session("x").display(), "xhttp 会话错误: x");
}

TEST(XhttpRequest, AuthorityAndPaths) {
  struct Authority {
    std::optional<std::string> host;
    const char* server_name;
    const char* fallback;
    const char* expected;
  };
  const Authority authorities[] = {
      {"cdn.test", "sni.test", "1.2.3.4", "cdn.test"},
      {"", "sni.test", "1.2.3.4", "sni.test"},
      {std::nullopt, "", "2001:db8::1", "[2001:db8::1]"},
      {std::nullopt, "", "[2001:db8::1]", "[2001:db8::1]"},
      {std::nullopt, "", "a:b", "a:b"},
      {std::nullopt, "", "", ""},
      {"::1", "x", "y", "[::1]"},
  };
  for (const auto& a : authorities) {
    EXPECT_EQ(request_authority(a.host, a.server_name, a.fallback), a.expected) << a.fallback;
  }

  struct Path {
    const char* path;
    const char* base;
    const char* query;
  };
  const Path paths[] = {
      {"up", "/up/", "x_padding=XXX"},
      {"/up/", "/up/", "x_padding=XXX"},
      {"/a?b", "/a/", "b&x_padding=XXX"},
      {"/up?ed=1", "/up/", "ed=1&x_padding=XXX"},
      {"/a?", "/a/", "x_padding=XXX"},
      {"?q", "/", "q&x_padding=XXX"},
      {"/", "/", "x_padding=XXX"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(base_path(p.path), p.base) << p.path;
    EXPECT_EQ(padding_query(p.path, 3), p.query) << p.path;
  }
}

XhttpSession session_with(std::string extra, std::string path = "/up?ed=1") {
  auto options = parse_xhttp_options(XhttpSettings{std::move(path), std::nullopt, std::move(extra), XhttpMode::Auto});
  EXPECT_TRUE(options);
  auto session = new_xhttp_session(*options, "", "node.test");
  EXPECT_TRUE(session);
  return *session;
}

TEST(XhttpRequest, SessionIdsAndUrlsOfEachMode) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = session_with("{}");
    const auto& id = s.session_id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::array<std::uint8_t, 16> ff;
  ff.fill(0xFF);
  EXPECT_EQ(session_id_text(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  auto s = session_with(R"({"xPaddingBytes": {"from": 3, "to": 9}})");
  const std::string q = "?ed=1&x_padding=XXX";
  EXPECT_EQ(session_url(s), "https://node.test/up/" + s.session_id + q);
  EXPECT_EQ(packet_url(s, 0), "https://node.test/up/" + s.session_id + "/0" + q);
  EXPECT_EQ(packet_url(s, 17), "https://node.test/up/" + s.session_id + "/17" + q);
  EXPECT_EQ(stream_one_url(s), "https://node.test/up/" + q);
}

TEST(XhttpRequest, HeadsAndRefererPadding) {
  auto s = session_with(R"({"headers": {"X-B": "1", "X-A": "2", "referer": "r"}, "xPaddingBytes": {"from": 3, "to": 6}})");
  const std::string url = session_url(s);
  std::set<std::size_t> lengths;
  for (int i = 0; i < 300; ++i) {
    auto post = build_xhttp_request(s, "POST", url);
    ASSERT_TRUE(post) << post.error().display();
    EXPECT_EQ(post->method, "POST");
    EXPECT_EQ(post->scheme, "https");
    EXPECT_EQ(post->authority, "node.test");
    EXPECT_EQ(post->path, url.substr(std::string("https://node.test").size()));
    ASSERT_EQ(post->headers.size(), 5u);
    const auto& referer = post->headers[0];
    ASSERT_EQ(referer.first, "referer");
    const std::string prefix = url.substr(0, url.find('?')) + "?x_padding=";
    ASSERT_EQ(referer.second.rfind(prefix, 0), 0u);
    const auto padding = referer.second.substr(prefix.size());
    EXPECT_EQ(padding.find_first_not_of('X'), std::string::npos);
    lengths.insert(padding.size());
    // Extra headers in byte order of their written names ("X-" before "r"), lower-cased;
    // a name the head already holds is a further value.
    EXPECT_EQ(post->headers[1], (std::pair<std::string, std::string>{"x-a", "2"}));
    EXPECT_EQ(post->headers[2], (std::pair<std::string, std::string>{"x-b", "1"}));
    EXPECT_EQ(post->headers[3], (std::pair<std::string, std::string>{"referer", "r"}));
    EXPECT_EQ(post->headers[4], (std::pair<std::string, std::string>{"content-type", "application/grpc"}));
  }
  // from..to-1: the upper end itself is never drawn.
  EXPECT_EQ(lengths, (std::set<std::size_t>{3, 4, 5}));

  auto get = build_xhttp_request(s, "GET", url);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->headers.size(), 4u);  // no content-type on GET

  auto fixed = session_with(R"({"noGRPCHeader": true, "xPaddingBytes": {"from": 500, "to": 100}})");
  for (int i = 0; i < 20; ++i) {
    auto head = build_xhttp_request(fixed, "POST", session_url(fixed));
    ASSERT_TRUE(head);
    ASSERT_EQ(head->headers.size(), 1u);
    EXPECT_EQ(head->headers[0].second.size() - head->headers[0].second.find("?x_padding=") - 11, 500u);
  }
}

TEST(XhttpRequest, RefusedHeads) {
  auto s = session_with("{}");
  EXPECT_EQ(build_xhttp_request(s, "GET", "https://node.test/up/").error(), XhttpError::session("URL 缺少 query"));
  EXPECT_EQ(build_xhttp_request(s, "GET", "https://node.test?x").error().text.rfind("请求构造失败: ", 0), 0u);
  auto bad_name = session_with(R"({"headers": {"bad name": "1"}})");
  auto head = build_xhttp_request(bad_name, "GET", session_url(bad_name));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, XhttpError::Kind::Session);
  EXPECT_EQ(head.error().text.rfind("请求构造失败: ", 0), 0u);

  auto failing = [](std::span<std::uint8_t>) { return false; };
  auto previous = tls::set_random_fill(failing);
  EXPECT_EQ(build_xhttp_request(s, "GET", session_url(s)).error(), XhttpError::session("系统随机源不可用"));
  EXPECT_EQ(new_xhttp_session(s.options, "", "x").error(), XhttpError::session("系统随机源不可用"));
  tls::set_random_fill(previous);
}

}  // namespace
}  // namespace qm::xhttp
