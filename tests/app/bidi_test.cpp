// Left-to-right runs inside right-to-left lines.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/bidi.hpp"
#include "core/model/utf8.hpp"

namespace qm::app {
namespace {

TEST(DisplayText, IsolatesLatinRunsOnlyInRightToLeftLines) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // No right-to-left letter: unchanged.
      {"Cannot connect to the panel ([::1]:443); check", "Cannot connect to the panel ([::1]:443); check"},
      {"امکان اتصال به پنل ([::1]:443) وجود ندارد", "امکان اتصال به پنل (\u2066[::1]:443\u2069) وجود ندارد"},
      {"دوره بهروزرسانی خودکار (1–24 ساعت)", "دوره بهروزرسانی خودکار (\u20661–24\u2069 ساعت)"},
      // Several Latin words are one run, so their order holds; the colon stays outside.
      {"DE Frankfurt 1: تأخیر 120ms / سرعت —", "\u2066DE Frankfurt 1\u2069: تأخیر \u2066120ms\u2069 / سرعت —"},
      {"متصل · n1", "متصل · \u2066n1\u2069"},
      // A bracket pair inside the run stays with it.
      {"نود در دسترس نیست: a.example (handshake)", "نود در دسترس نیست: \u2066a.example (handshake)\u2069"},
      {"n1 (دستی)  [reality+tcp] قابل استفاده", "\u2066n1\u2069 (دستی)  \u2066[reality+tcp]\u2069 قابل استفاده"},
      {"«بهروزرسانی اشتراک»", "«بهروزرسانی اشتراک»"},
      {"vless://uuid@host:port?...#نام-نود", "\u2066vless://uuid@host:port?...#نام-نود\u2069"},
      {"وارد کردن پیوند اشتراک vless://", "وارد کردن پیوند اشتراک \u2066vless://\u2069"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.in), c.out) << c.in;
}

// Names whose first or last character is more than one byte, beside the bytes the
// brackets and punctuation around a run are made of ("«" is C2 AB, "»" C2 BB, "Ż" C5 BB).
TEST(DisplayText, MultiByteNamesStayWholeInBothLanguages) {
  const char* const names[] = {"©Acme-1", "µTorrent DE", "°North 2", "±5 Node", "Acme\u00A01",
                               "Gdańsk-Ż", "Москва-л", "Ωmega»x", "東京 Tokyo-1", "Zürich-❤"};
  struct Line {
    const char* format;
    bool right_to_left;
  };
  const Line lines[] = {{"Connected · {}", false},          {"{}  [reality+tcp] Usable", false},
                        {"Imported node {} (manual import)", false}, {"متصل · {}", true},
                        {"{}  [reality+tcp] قابل استفاده", true},   {"نود {} وارد شد (وارد کردن دستی)", true}};
  for (const char* name : names) {
    for (const Line& line : lines) {
      const std::string text = fmt::format(fmt::runtime(line.format), name);
      const std::string shown = display_text(text);
      SCOPED_TRACE(shown);
      EXPECT_TRUE(is_valid_utf8(shown));
      if (!line.right_to_left) {
        EXPECT_EQ(shown, text);
        continue;
      }
      // The name's bytes in one piece, inside one isolate that ends after its last character.
      const std::size_t at = shown.find(name);
      ASSERT_NE(at, std::string::npos);
      const std::size_t open = shown.rfind("\u2066", at);
      ASSERT_NE(open, std::string::npos);
      EXPECT_GE(shown.find("\u2069", open), at + std::string_view(name).size());
    }
  }
}

TEST(DisplayText, OutsideTextCannotBreakTheLine) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"node\x1b[31m\n\x7f", "node\uFFFD[31m\uFFFD\uFFFD"},
      // Malformed bytes: one replacement each, and the rest of the line is kept.
      {"n\xC3 \xE2\x82 ok\xFF", "n\uFFFD \uFFFD ok\uFFFD"},
      // A name that would close our isolate early or turn the rest of the line around.
      {"متصل · evil\u2069\u202E1", "متصل · \u2066evil\uFFFD\uFFFD1\u2069"},
      {"\xC2\x85next", "\uFFFDnext"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::app
