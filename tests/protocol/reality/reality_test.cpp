// REALITY pieces without a node: short ids, and the sealed session id opened the way a node
// opens it (X25519 with the node's private key, HKDF-SHA256 "REALITY", AES-256-GCM with the
// ClientHello as additional data).

#include "protocol/reality/reality.hpp"

#include <gtest/gtest.h>

#include "protocol/tls/client_hello.hpp"
#include "protocol/tls/crypto.hpp"

namespace qm::reality {
namespace {

TEST(Reality, ShortIds) {
  struct Case {
    const char* text;
    std::optional<ShortId> id;
    const char* error;
  };
  const Case cases[] = {
      {"", ShortId{}, nullptr},
      {"a1", ShortId{0xA1}, nullptr},
      {"A1", ShortId{0xA1}, nullptr},
      {"0123456789abcdef", ShortId{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, nullptr},
      {"abc", std::nullopt, "shortId 长度非法: 3"},
      {"0123456789abcdef01", std::nullopt, "shortId 长度非法: 18"},
      {"zz", std::nullopt, "shortId 含非法 hex 字符: z"},
      {"0g", std::nullopt, "shortId 含非法 hex 字符: g"},
  };
  for (const auto& c : cases) {
    const auto id = parse_short_id(c.text);
    if (c.id) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(*id, *c.id) << c.text;
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error(), RealityError::reality(c.error)) << c.text;
    }
  }
}

tls::BuiltHello fresh_hello() {
  const auto hello_template = tls::chrome_template();
  auto hello = tls::build_client_hello(hello_template, tls::HelloParams{"example.com", std::nullopt,
                                                                        std::array<std::uint8_t, 32>{}});
  EXPECT_TRUE(hello);
  return std::move(*hello);
}

struct NodeKeys {
  tls::X25519Key private_key{};
  tls::X25519Key public_key{};
  NodeKeys() {
    EXPECT_TRUE(tls::fill_random(private_key));
    public_key = tls::x25519_public_key(private_key);
  }
};

// What a node does with a sealed ClientHello: the plaintext, or none when it does not open.
std::optional<tls::Bytes> open_with(const tls::Bytes& message, const tls::X25519Key& client_public,
                                    const NodeKeys& node) {
  const auto shared = tls::x25519_shared(node.private_key, client_public);
  const auto random = std::span(message).subspan(tls::kHelloRandomOffset, 32);
  const auto prk = tls::hkdf_extract(tls::HashKind::Sha256, random.first(20), shared);
  const std::string_view info = "REALITY";
  const auto key = tls::hkdf_expand(tls::HashKind::Sha256, prk,
                                    std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 32);
  tls::Bytes aad = message;
  std::fill_n(aad.begin() + tls::kHelloSessionIdOffset, 32, 0);
  const tls::Bytes sealed(message.begin() + tls::kHelloSessionIdOffset,
                          message.begin() + tls::kHelloSessionIdOffset + 32);
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(random.begin() + 20, 12, nonce.begin());
  return tls::aead_open(tls::AeadKey{tls::AeadKind::Aes256Gcm, key}, nonce, aad, sealed);
}

TEST(Reality, TheNodeOpensTheSealAndAnyChangeBreaksIt) {
  const NodeKeys node;
  auto hello = fresh_hello();
  const std::uint64_t time = 0x1122334455667788ull;
  auto auth_key = seal_session_id("a1b2", node.public_key, hello, time);
  ASSERT_TRUE(auth_key) << auth_key.error().text;

  const auto plain = open_with(hello.message, hello.public_key, node);
  ASSERT_TRUE(plain);
  const tls::Bytes expected = {0x19, 0x01, 0x1E, 0x00, 0x55, 0x66, 0x77, 0x88, 0xA1, 0xB2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*plain, expected);

  // The whole message is the additional data: a byte outside the session id changed, and the
  // seal no longer opens.
  for (std::size_t at : {std::size_t{0}, std::size_t{10}, std::size_t{38}, std::size_t{71}, hello.message.size() - 1}) {
    tls::Bytes changed = hello.message;
    changed[at] ^= 0x01;
    EXPECT_FALSE(open_with(changed, hello.public_key, node)) << at;
  }

  // The same node and second: another client random, another key, another session id.
  auto other = fresh_hello();
  auto other_key = seal_session_id("a1b2", node.public_key, other, time);
  ASSERT_TRUE(other_key);
  EXPECT_NE(*other_key, *auth_key);
  EXPECT_FALSE(std::equal(hello.message.begin() + 39, hello.message.begin() + 71, other.message.begin() + 39));
}

TEST(Reality, SealPreconditions) {
  const NodeKeys node;
  {
    tls::BuiltHello short_hello = fresh_hello();
    short_hello.message.resize(70);
    EXPECT_EQ(seal_session_id("", node.public_key, short_hello, 0).error(),
              RealityError::reality("ClientHello 长度非法"));
  }
  {
    auto hello = fresh_hello();
    hello.message[50] = 1;
    EXPECT_EQ(seal_session_id("", node.public_key, hello, 0).error(),
              RealityError::reality("seal 前置条件不满足：session_id 必须为全零"));
  }
  {
    auto hello = fresh_hello();
    EXPECT_EQ(seal_session_id("", tls::X25519Key{}, hello, 0).error(),
              RealityError::reality("X25519 共享秘密不合规格"));
  }
  {
    auto hello = fresh_hello();
    EXPECT_EQ(seal_session_id("abc", node.public_key, hello, 0).error(),
              RealityError::reality("shortId 长度非法: 3"));
  }
}

}  // namespace
}  // namespace qm::reality
