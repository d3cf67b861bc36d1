#include "protocol/tls/client_hello.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::tls {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The expected message, written out from the template table, with R standing for the
// random bytes of each field (client random, session id, key share, ECH key and payload).
struct Expected {
  Bytes bytes;
  std::vector<bool> random;  // true where the byte is drawn per connection
  void fixed(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    random.insert(random.end(), b.size(), false);
  }
  void drawn(std::size_t n) {
    bytes.insert(bytes.end(), n, 0);
    random.insert(random.end(), n, true);
  }
};

Expected expected_hello(const std::string& name) {
  const std::size_t l = name.size();
  Expected e;
  auto u16 = [](std::size_t v) { return Bytes{std::uint8_t(v >> 8), std::uint8_t(v)}; };
  e.fixed(hex("01"));
  const std::size_t body = 578 + l - 4;
  e.fixed(Bytes{std::uint8_t(body >> 16), std::uint8_t(body >> 8), std::uint8_t(body)});
  e.fixed(hex("0303"));
  e.drawn(32);
  e.fixed(hex("20"));
  e.drawn(32);
  e.fixed(hex("0020 2a2a 1301 1302 1303 c02b c02f c02c c030 cca9 cca8 c013 c014 009c 009d 002f 0035"));
  e.fixed(hex("01 00"));
  const std::size_t ext_len = 578 + l - 4 - 2 - 32 - 1 - 32 - 34 - 2 - 2;
  e.fixed(u16(ext_len));
  e.fixed(hex("0a0a 0000"));
  e.fixed(hex("0000"));
  e.fixed(u16(l + 5));
  e.fixed(u16(l + 3));
  e.fixed(hex("00"));
  e.fixed(u16(l));
  e.fixed(Bytes(name.begin(), name.end()));
  e.fixed(hex("0017 0000"));
  e.fixed(hex("ff01 0001 00"));
  e.fixed(hex("000a 000a 0008 3a3a 001d 0017 0018"));
  e.fixed(hex("000b 0002 01 00"));
  e.fixed(hex("0023 0000"));
  e.fixed(hex("0010 000e 000c 02 6832 08 687474702f312e31"));
  e.fixed(hex("0005 0005 01 0000 0000"));
  e.fixed(hex("000d 0012 0010 0403 0804 0401 0503 0805 0501 0806 0601"));
  e.fixed(hex("0012 0000"));
  e.fixed(hex("0033 002b 0029 3a3a 0001 00 001d 0020"));
  e.drawn(32);
  e.fixed(hex("002d 0002 01 01"));
  e.fixed(hex("002b 0007 06 4a4a 0304 0303"));
  e.fixed(hex("001b 0003 02 0002"));
  e.fixed(hex("4469 0005 0003 02 6832"));
  e.fixed(hex("fe0d 0119 00 0001 0001 00 0020"));
  e.drawn(32);
  e.fixed(hex("00ef"));
  e.drawn(239);
  e.fixed(hex("1a1a 0001 00"));
  return e;
}

TEST(ClientHello, MatchesTheTemplateFieldByField) {
  for (const std::string& name : std::vector<std::string>{"a", "example.com", std::string(200, 'x')}) {
    auto built = build_client_hello(chrome_template(), HelloParams{name, {}, {}});
    ASSERT_TRUE(built) << built.error().text;
    const Expected want = expected_hello(name);
    ASSERT_EQ(built->message.size(), 578 + name.size());
    ASSERT_EQ(want.bytes.size(), built->message.size());
    for (std::size_t i = 0; i < want.bytes.size(); ++i) {
      if (!want.random[i]) {
        EXPECT_EQ(built->message[i], want.bytes[i]) << "offset " << i;
      }
    }
    EXPECT_TRUE(std::equal(built->client_random.begin(), built->client_random.end(),
                           built->message.begin() + kHelloRandomOffset));
    EXPECT_EQ(x25519_public_key(built->private_key), built->public_key);
    EXPECT_EQ(built->private_key[0] & 0x07, 0);
    EXPECT_EQ(built->private_key[31] & 0xC0, 0x40);
  }
}

TEST(ClientHello, TwoHellosDifferOnlyInRandomFields) {
  const std::string name = "example.com";
  auto a = build_client_hello(chrome_template(), HelloParams{name, {}, {}});
  auto b = build_client_hello(chrome_template(), HelloParams{name, {}, {}});
  ASSERT_TRUE(a && b);
  const Expected want = expected_hello(name);
  std::size_t differing_random = 0;
  for (std::size_t i = 0; i < want.bytes.size(); ++i) {
    if (want.random[i]) {
      differing_random += a->message[i] != b->message[i];
    } else {
      EXPECT_EQ(a->message[i], b->message[i]) << "offset " << i;
    }
  }
  // 367 random bytes: practically all of them differ between two draws.
  EXPECT_GT(differing_random, 300u);
}

TEST(ClientHello, GivenRandomAndZeroSessionIdAreUsed) {
  std::array<std::uint8_t, 32> random{};
  random.fill(0xAB);
  auto built = build_client_hello(chrome_template(),
                                  HelloParams{"a", random, std::array<std::uint8_t, 32>{}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->message.size(), 579u);
  EXPECT_EQ(built->client_random, random);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(built->message[kHelloRandomOffset + i], 0xAB);
    EXPECT_EQ(built->message[kHelloSessionIdOffset + i], 0);
  }
}

TEST(ClientHello, Refusals) {
  struct Case { std::string name; std::string text; };
  const Case cases[] = {
      {"", "SNI 必须为非空域名"},
      {"127.0.0.1", "SNI 必须为非空域名"},
      {"::1", "SNI 必须为非空域名"},
      {"2001:db8::1", "SNI 必须为非空域名"},
  };
  for (const auto& c : cases) {
    auto built = build_client_hello(chrome_template(), HelloParams{c.name, {}, {}});
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), TlsError::handshake(c.text)) << c.name;
  }
  for (std::string alpn : {std::string(), std::string(256, 'p')}) {
    auto t = chrome_template();
    std::get<HelloExtension::Alpn>(t.extensions[7].value).protocols.push_back(alpn);
    auto built = build_client_hello(t, HelloParams{"a", {}, {}});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), TlsError::handshake("ALPN 协议长度非法"));
  }
  auto previous = set_random_fill([](std::span<std::uint8_t>) { return false; });
  auto built = build_client_hello(chrome_template(), HelloParams{"a", {}, {}});
  set_random_fill(previous);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), TlsError::handshake("随机源不可用"));
}

}  // namespace
}  // namespace qm::tls
