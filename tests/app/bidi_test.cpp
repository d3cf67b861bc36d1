// Left-to-right runs inside right-to-left lines.

#include <gtest/gtest.h>

#include "app/bidi.hpp"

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

TEST(DisplayText, ControlCharactersAreReplaced) {
  EXPECT_EQ(display_text("node\x1b[31m\n\x7f"), "node\uFFFD[31m\uFFFD\uFFFD");
}

}  // namespace
}  // namespace qm::app
