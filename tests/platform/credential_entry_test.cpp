#include "platform/credential_entry.hpp"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CredentialEntry, NamesOfBothKinds) {
  EXPECT_EQ(credential_entry("quillmarten", CredentialKind::SubscriptionToken),
            (CredentialEntry{"quillmarten", "subscription_token", "subscription_token.quillmarten"}));
  EXPECT_EQ(credential_entry("quillmarten", CredentialKind::Password),
            (CredentialEntry{"quillmarten", "password", "password.quillmarten"}));
}

TEST(CredentialEntry, RefusesUnusableServiceNames) {
  EXPECT_FALSE(credential_entry("", CredentialKind::Password));
  EXPECT_FALSE(credential_entry("bad\xff", CredentialKind::Password));
  // "password." is 9 units: a service of 32758 units fills the target name exactly.
  EXPECT_TRUE(credential_entry(std::string(32758, 's'), CredentialKind::Password));
  EXPECT_FALSE(credential_entry(std::string(32759, 's'), CredentialKind::Password));
}

TEST(CredentialBlob, EncodesUtf16LittleEndianWithoutTerminator) {
  struct Case {
    std::string secret;
    std::vector<std::uint8_t> blob;
  };
  const Case cases[] = {
      {"", {}},
      {"Ab", bytes({'A', 0, 'b', 0})},
      {"\xc3\xa9", bytes({0xE9, 0x00})},                  // U+00E9
      {"\xd8\xb1\xd9\x85\xd8\xb2", bytes({0x31, 0x06, 0x45, 0x06, 0x32, 0x06})},  // Persian letters
      {"\xe2\x82\xac", bytes({0xAC, 0x20})},              // U+20AC
      {"\xf0\x9f\x98\x80", bytes({0x3D, 0xD8, 0x00, 0xDE})},  // U+1F600 as a surrogate pair
      {"\xf4\x8f\xbf\xbf", bytes({0xFF, 0xDB, 0xFF, 0xDF})},  // U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    const auto blob = encode_credential_blob(c.secret);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(*blob, c.blob);
    const auto back = decode_credential_blob(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.secret);
  }
}

TEST(CredentialBlob, LimitCountsUtf16CodeUnits) {
  // Characters outside the BMP take two units each.
  EXPECT_TRUE(encode_credential_blob(repeat("\xf0\x9f\x98\x80", 640)));
  EXPECT_FALSE(encode_credential_blob(repeat("\xf0\x9f\x98\x80", 640) + "x"));
  EXPECT_TRUE(encode_credential_blob(std::string(1280, 'x')));
  const auto refused = encode_credential_blob(std::string(1281, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("1281"), std::string::npos) << refused.error();
  // Three-byte characters are one unit: 1280 of them fit although they are 3840 bytes.
  EXPECT_TRUE(check_secret(repeat("\xe2\x82\xac", 1280)));
  EXPECT_FALSE(check_secret(repeat("\xe2\x82\xac", 1281)));
}

TEST(CredentialBlob, RefusesIllFormedText) {
  const std::string_view bad_utf8[] = {
      "\xff", "\xc3", "\xc0\xaf",          // stray byte, cut sequence, overlong '/'
      "\xe0\x80\xaf", "\xed\xa0\x80",      // overlong, an encoded surrogate
      "\xf4\x90\x80\x80", "a\x80",         // past U+10FFFF, lone continuation byte
  };
  for (auto text : bad_utf8) {
    EXPECT_FALSE(encode_credential_blob(text)) << testing::PrintToString(text);
    EXPECT_FALSE(check_secret(text)) << testing::PrintToString(text);
  }
  const std::vector<std::uint8_t> bad_blobs[] = {
      bytes({'a'}),                          // odd length
      bytes({0x3D, 0xD8}),                   // high surrogate at the end
      bytes({0x00, 0xDE, 'a', 0}),           // low surrogate first
      bytes({0x3D, 0xD8, 'a', 0}),           // high surrogate before a plain unit
  };
  for (const auto& blob : bad_blobs) EXPECT_FALSE(decode_credential_blob(blob));
}

TEST(CredentialBlob, WipeClearsTheBuffer) {
  std::string secret = "hunter2";
  const char* data = secret.data();
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string_view(data, 7), std::string_view("\0\0\0\0\0\0\0", 7));
}

}  // namespace
}  // namespace qm::platform
