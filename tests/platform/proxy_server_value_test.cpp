#include "platform/proxy_server_value.hpp"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(ProxyServerText, ParsesAddressesAndHostNamesWithAPort) {
  struct Case {
    std::string_view text;
    std::optional<ProxyServer> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:10808", ProxyServer{"127.0.0.1", 10808}},
      {"0.0.0.0:0", ProxyServer{"0.0.0.0", 0}},
      {"10.1.2.3:065535", ProxyServer{"10.1.2.3", 65535}},
      {"[::1]:8080", ProxyServer{"::1", 8080}},
      {"[2001:DB8:0:0:0:0:0:1]:8080", ProxyServer{"2001:db8::1", 8080}},
      {"[2001:db8:0:0:1:0:0:1]:1", ProxyServer{"2001:db8::1:0:0:1", 1}},
      {"[::ffff:192.0.2.1]:3128", ProxyServer{"::ffff:192.0.2.1", 3128}},
      {"[fe80::0001:0000]:80", ProxyServer{"fe80::1:0", 80}},
      {"proxy.example.com:3128", ProxyServer{"proxy.example.com", 3128}},
      {"localhost:8080", ProxyServer{"localhost", 8080}},
      {"", std::nullopt},
      {":0", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[1::2::3]:80", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]:80", std::nullopt},
      {"[12345::]:80", std::nullopt},
      {"http=proxy:80;https=proxy:443", std::nullopt},
      {"http://proxy:80", std::nullopt},
      {"-bad.example:80", std::nullopt},
      {"proxy..example:80", std::nullopt},
      {"prox y:80", std::nullopt},
      {"999.1.1.1:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_proxy_server(c.text), c.expected) << c.text;
}

TEST(ProxyServerText, FormatsSoThatItReadsBack) {
  EXPECT_EQ(format_proxy_server("127.0.0.1", 10808), "127.0.0.1:10808");
  EXPECT_EQ(format_proxy_server("", 0), ":0");
  EXPECT_EQ(format_proxy_server("proxy.example.com", 3128), "proxy.example.com:3128");
  EXPECT_EQ(format_proxy_server("2001:db8::1", 8080), "[2001:db8::1]:8080");
  EXPECT_EQ(parse_proxy_server(format_proxy_server("2001:db8::1", 8080)),
            (ProxyServer{"2001:db8::1", 8080}));
}

}  // namespace
}  // namespace qm::platform
