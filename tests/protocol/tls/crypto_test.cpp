#include "protocol/tls/crypto.hpp"

#include <gtest/gtest.h>

namespace qm::tls {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Crypto, HexLowerAndTime) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0F, 0xFF}), "000fff");
  EXPECT_EQ(hex_lower(Bytes{}), "");
  EXPECT_GT(unix_time_now(), 1700000000u);
}

// RFC 8448 section 3 (simple 1-RTT handshake) key schedule values.
TEST(Crypto, KeyScheduleMatchesRfc8448) {
  const Bytes zeros(32, 0);
  const Bytes early = hkdf_extract(HashKind::Sha256, zeros, zeros);
  EXPECT_EQ(hex_lower(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  const Bytes derived = derive_secret(HashKind::Sha256, early, "derived", digest(HashKind::Sha256, {}));
  EXPECT_EQ(hex_lower(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  const Bytes shared = from_hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  const Bytes hs = hkdf_extract(HashKind::Sha256, derived, shared);
  EXPECT_EQ(hex_lower(hs), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  auto bad = expand_label(HashKind::Sha256, hs, "key", 64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TlsError::handshake("密钥推导失败"));
}

TEST(Crypto, HashContextSnapshotsKeepRunning) {
  HashContext h(HashKind::Sha384);
  h.update(Bytes{'a', 'b'});
  EXPECT_EQ(h.snapshot(), digest(HashKind::Sha384, Bytes{'a', 'b'}));
  h.update(Bytes{'c'});
  EXPECT_EQ(h.snapshot(), digest(HashKind::Sha384, Bytes{'a', 'b', 'c'}));
}

// RFC 7748 section 6.1.
TEST(Crypto, X25519MatchesRfc7748) {
  X25519Key alice{}, bob_pub{};
  auto a = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::copy(a.begin(), a.end(), alice.begin());
  std::copy(b.begin(), b.end(), bob_pub.begin());
  EXPECT_EQ(hex_lower(x25519_public_key(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_lower(x25519_shared(alice, bob_pub)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519_shared(alice, X25519Key{}), X25519Key{});
}

TEST(Crypto, AeadRoundTripsAndRefusesTampering) {
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  const Bytes aad{0x17, 0x03, 0x03, 0x00, 0x20};
  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305}) {
    AeadKey key{kind, Bytes(key_length(kind), 0x42)};
    const Bytes plain{'h', 'e', 'l', 'l', 'o'};
    Bytes sealed = aead_seal(key, nonce, aad, plain);
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    EXPECT_EQ(aead_open(key, nonce, aad, sealed), plain);
    sealed.back() ^= 1;
    EXPECT_FALSE(aead_open(key, nonce, aad, sealed));
    // A bare tag opens to an empty plaintext; anything shorter never opens.
    Bytes tag_only = aead_seal(key, nonce, aad, {});
    EXPECT_EQ(aead_open(key, nonce, aad, tag_only), Bytes{});
    tag_only.pop_back();
    EXPECT_FALSE(aead_open(key, nonce, aad, tag_only));
  }
}

TEST(Crypto, RandomSourceFailureIsReported) {
  std::array<std::uint8_t, 32> buf{};
  EXPECT_TRUE(fill_random(buf));
  auto previous = set_random_fill([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(fill_random(buf));
  set_random_fill(previous);
  EXPECT_TRUE(fill_random(buf));
}

}  // namespace
}  // namespace qm::tls
