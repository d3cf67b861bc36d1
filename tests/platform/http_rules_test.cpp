/*
 * Table-driven checks of the proxy settings taken from environment variables, the choice of a
 * proxy by URL scheme, and the rules for HTTP header names, values and response lists. The
 * variables come from a map wrapped in a lookup function, so a case states its whole environment.
 * The header tests pair accepted with refused input, then compare one shaped list with the exact
 * result, order included.
 */
#include "platform/http_rules.hpp"

#include <map>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// The returned function owns the map, moved into it, so it stays usable after the argument is
// gone. An absent name gives nullopt, a variable set to nothing gives an empty string; the
// NO_PROXY cases rest on that difference.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ProxyEnvironment, VariablesInBothCasesWithSchemeOverAll) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyEnvironment expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTPS_PROXY", "http://p:1"}}, {"", "http://p:1", ""}},
      {{{"https_proxy", "http://p:1"}}, {"", "http://p:1", ""}},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, {"", "http://up:1", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, {"", "http://low:1", ""}},  // empty is unset
      {{{"HTTP_PROXY", "http://h:1"}, {"http_proxy", "http://l:1"}}, {"http://h:1", "", ""}},
      {{{"http_proxy", "http://l:1"}}, {"http://l:1", "", ""}},
      {{{"ALL_PROXY", "socks5://a:1"}}, {"socks5://a:1", "socks5://a:1", ""}},
      {{{"all_proxy", "socks5://a:1"}, {"HTTPS_PROXY", "http://s:1"}}, {"socks5://a:1", "http://s:1", ""}},
      // Under CGI HTTP_PROXY may be a request's own "Proxy:" header: ignored, ALL_PROXY still counts.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://evil:2"}}, {}},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"ALL_PROXY", "http://a:1"}},
       {"http://a:1", "http://a:1", ""}},
      {{{"NO_PROXY", "localhost,.corp"}, {"no_proxy", "other"}}, {"", "", "localhost,.corp"}},
      {{{"no_proxy", "other"}}, {"", "", "other"}},
      {{{"NO_PROXY", ""}, {"no_proxy", "other"}}, {"", "", ""}},  // a set NO_PROXY wins, even empty
  };
  for (const auto& c : cases) {
    const auto got = read_proxy_environment(environment(c.env));
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.env);
  }
}

TEST(ProxyEnvironment, ProxyFollowsTheUrlScheme) {
  const ProxyEnvironment proxies{"http://h:1", "http://s:1", ""};
  EXPECT_EQ(proxy_for_scheme(proxies, "http"), "http://h:1");
  EXPECT_EQ(proxy_for_scheme(proxies, "https"), "http://s:1");
  EXPECT_EQ(proxy_for_scheme(proxies, "ftp"), "");
}

TEST(HeaderChecks, TokensAndPlainValues) {
  for (std::string_view good : {"Accept", "x-a.b_c~1", "!#$%&'*+-.^_`|~"}) EXPECT_TRUE(is_valid_header_name(good)) << good;
  // A name must not be empty, though a value may be.
  for (std::string_view bad : {"", "Bad Name", "a:b", "caf\xc3\xa9", "a\r\n"}) EXPECT_FALSE(is_valid_header_name(bad)) << bad;
  // Tab is the one control character accepted in a value. "~" is 0x7E, the last printable ASCII
  // character, and the refused \x7f below is the next one up.
  for (std::string_view good : {"", "text/html; q=1", "a\tb", "~"}) EXPECT_TRUE(is_valid_header_value(good)) << good;
  // The explicit length 3 keeps the zero byte: built from the bare literal, the view would end at
  // "a", which is a valid value.
  const std::string_view bad_values[] = {"a\r\nX-Injected: 1", "a\nb", std::string_view("a\0b", 3), "\x7f", "caf\xc3\xa9"};
  for (std::string_view bad : bad_values) {
    EXPECT_FALSE(is_valid_header_value(bad)) << testing::PrintToString(bad);
  }
}

TEST(ResponseHeaders, LowerCaseGroupedAndPlainValuesOnly) {
  // Repeated names stand together at the place of the first one, with their values in order and
  // not joined: SET-COOKIE, fourth here, moves up behind Set-Cookie. A value with a non-ASCII or
  // control byte is emptied while its name stays; an inner tab survives.
  const HeaderList shaped = shape_response_headers({
      {"Content-Type", " text/plain "},
      {"Set-Cookie", " a=1"},
      {"X-Odd", " caf\xc3\xa9"},
      {"SET-COOKIE", "b=2"},
      {"X-Tab", "a\tb"},
      {"X-Control", "a\x01"},
      {"x-empty", ""},
  });
  const HeaderList expected = {
      {"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
      {"x-odd", ""},                  {"x-tab", "a\tb"},     {"x-control", ""},
      {"x-empty", ""},
  };
  EXPECT_EQ(shaped, expected);
}

}  // namespace
}  // namespace qm::platform
