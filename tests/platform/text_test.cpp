#include "platform/text.hpp"

#include <gtest/gtest.h>

#include "core/model/utf8.hpp"

namespace qm::platform {
namespace {

TEST(Utf16, RoundTripsTextOutsideTheBasicPlane) {
  const std::string text = "a\xC3\xA9\xE5\xAE\xB6\xF0\x9F\x94\x91";  // a é 家 🔑
  const std::u16string units = utf8_to_utf16(text);
  EXPECT_EQ(units, (std::u16string{u'a', 0x00E9, 0x5BB6, 0xD83D, 0xDD11}));
  EXPECT_EQ(utf16_to_utf8(units), text);
  const auto bytes = utf16le_bytes(units, true);
  EXPECT_EQ(bytes.size(), 2 * units.size() + 2);
  // Unit 3 is 0xD83D, so it fills bytes 6 and 7, low byte first.
  EXPECT_EQ(bytes[6], 0x3D);
  EXPECT_EQ(bytes[7], 0xD8);
  EXPECT_EQ(utf16le_units(std::span(bytes).first(bytes.size() - 2)), units);
}

TEST(Utf16, BrokenInputBecomesReplacementCharacters) {
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', 0xD800, u'y', 0xDC00}), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b\xE5\xAE"), (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD}));
  EXPECT_EQ(utf8_lossy("ok\xC0\xAFok"), "ok\xEF\xBF\xBD\xEF\xBF\xBDok");
  EXPECT_EQ(utf8_lossy("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD\xF4\x8F\xBF\xBF"));
  for (const char* bad : {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF", "\x80", "\xC3"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  const std::uint8_t odd[] = {0x41, 0x00, 0x42};
  EXPECT_EQ(utf16le_units(odd), u"A");
}

}  // namespace
}  // namespace qm::platform
