// Form checks and display lines, in both languages.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/forms.hpp"

namespace qm::app {
namespace {

using ::testing::ElementsAre;

// Feeds typed text and engine values to the form checks and text builders and compares the exact
// results, mostly from tables of cases. The functions take no language argument: they read the one
// last given to set_language(), so a test switches it before the call whose text it checks. The
// fixture sets English before and after each test.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override { set_language(Language::English); }
  // The language outlives the fixture, so a test that ends in Persian would otherwise leave it to
  // whatever runs next.
  void TearDown() override { set_language(Language::English); }
};

// A password of three spaces passes, because only an empty one is refused, while a site or e-mail
// of nothing but blanks counts as missing. Both closing slashes of the site go, not just one.
TEST_F(Forms, SignInTrimsSiteAndEmailButTakesThePasswordAsTyped) {
  struct Case {
    SignInForm form;
    std::optional<Command::SignIn> expected;
  };
  const Case cases[] = {
      {{"  https://p.example//  ", " me@x.io ", "pw", true}, Command::SignIn{"https://p.example", "me@x.io", "pw", true}},
      {{"https://p.example", "me@x.io", "   ", false}, Command::SignIn{"https://p.example", "me@x.io", "   ", false}},
      {{"https://p.example", "me@x.io", "", false}, std::nullopt},
      {{"  ", "me@x.io", "pw", false}, std::nullopt},
      {{"https://p.example", "\t", "pw", false}, std::nullopt},
      // Emptiness is judged before the slashes go: a site of slashes is sent as empty.
      {{"//", "me@x.io", "pw", false}, Command::SignIn{"", "me@x.io", "pw", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_sign_in(c.form), c.expected) << c.form.site << "|" << c.form.password;
}

TEST_F(Forms, ImportAndShareLinkNeedTheirFields) {
  // The site loses its closing slash, as at sign-in; the link loses just the blanks around it.
  EXPECT_EQ(validate_import(" https://p.example/ ", " https://p.example/sub/Ab12 "),
            (Command::ImportSubscription{"https://p.example", "https://p.example/sub/Ab12"}));
  EXPECT_EQ(validate_import("https://p.example", "  "), std::nullopt);
  EXPECT_EQ(validate_import("", "Ab12"), std::nullopt);
  EXPECT_EQ(validate_share_link("  vless://id@h:443#n \n"), Command::ImportShareLink{"vless://id@h:443#n"});
  EXPECT_EQ(validate_share_link(" \t "), std::nullopt);
}

// The period is judged before the port, and within a field the number format before the range. So
// "25" with the valid port "80" still fails on the period, and "x" with port "0" reports the
// period. An empty field means no change, but two empty fields are an error of their own.
TEST_F(Forms, SettingsChecksInOrderFirstFailureWins) {
  using std::chrono::hours;
  struct Case {
    const char* period;
    const char* port;
    std::optional<Duration> update_period;
    std::optional<std::uint16_t> local_port;
    const char* error;
  };
  // A leading plus is accepted, a minus is not, so "-6" counts as no integer instead of out of
  // range. 18446744073709551615 is the largest 64-bit value: it parses and then fails the range,
  // while one more no longer parses. For the port, 65536 does not fit 16 bits and gets the integer
  // message; 0 parses and has its own.
  const Case cases[] = {
      {"24", "", hours(24), {}, nullptr},
      {" +6 ", "", hours(6), {}, nullptr},
      {"1", "65535", hours(1), 65535, nullptr},
      {"", "+8080", {}, 8080, nullptr},
      {"", "", {}, {}, "Fill in at least one setting to change"},
      {"0", "", {}, {}, "Update period must be between 1 and 24 hours"},
      {"25", "80", {}, {}, "Update period must be between 1 and 24 hours"},
      {"-6", "", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"6.5", "", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"6h", "", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"1 2", "", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"+", "", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"18446744073709551616", "", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"18446744073709551615", "", {}, {}, "Update period must be between 1 and 24 hours"},
      // The period's failure wins over the port's.
      {"x", "0", {}, {}, "Update period must be an integer number of hours (e.g. 6)"},
      {"6", "65536", {}, {}, "Local port must be an integer"},
      {"", "-1", {}, {}, "Local port must be an integer"},
      {"", "0", {}, {}, "Local port cannot be 0"},
      {"", "+0", {}, {}, "Local port cannot be 0"},
  };
  for (const Case& c : cases) {
    const auto got = validate_settings(c.period, c.port);
    if (c.error) {
      // The error may be read only if there is no value, so this has to stop the test first.
      ASSERT_FALSE(got.has_value()) << c.period << "|" << c.port;
      EXPECT_EQ(got.error(), c.error) << c.period << "|" << c.port;
    } else {
      ASSERT_TRUE(got.has_value()) << c.period << "|" << c.port << ": " << got.error();
      // A fresh patch has both fields unset; comparing whole patches also proves that a blank
      // field stayed unset, as the port does for "24" and "".
      SettingsPatch expected;
      expected.update_period = c.update_period;
      expected.local_port = c.local_port;
      EXPECT_EQ(*got, expected) << c.period << "|" << c.port;
    }
  }
}

TEST_F(Forms, SettingsErrorsInPersianKeepTheirNumbers) {
  set_language(Language::Persian);
  // The digits stay 1 and 24 in the Persian sentence; they are not turned into Persian digits.
  EXPECT_EQ(validate_settings("30", "").error(), "دوره بهروزرسانی باید بین 1 و 24 ساعت باشد");
  EXPECT_EQ(validate_settings("", "0").error(), "پورت محلی نمیتواند 0 باشد");
}

TEST_F(Forms, SignInErrorTexts) {
  struct Case {
    SignInError error;
    const char* english;
    const char* persian;
  };
  // A rejection carries the panel's own words. Blank words give the general text, known Chinese
  // messages get a translation, and unknown ones with ideographs fall back to the general text.
  // Anything else is shown trimmed but untranslated, the same in both languages.
  const Case cases[] = {
      {SignInError::unreachable(), "Cannot connect to the panel ( https://p.example/ ); check the address and network",
       "امکان اتصال به پنل ( https://p.example/ ) وجود ندارد؛ آدرس و شبکه را بررسی کنید"},
      {SignInError::rejected("   "), "Sign-in failed", "ورود ناموفق بود"},
      {SignInError::rejected(" 请求格式不正确（需要表单编码） "), "Invalid request format", "قالب درخواست نامعتبر است"},
      {SignInError::rejected("邮箱或者密码错误"), "Wrong email or password", "ایمیل یا رمز عبور نادرست است"},
      {SignInError::rejected("账户已被封禁 (x)"), "Sign-in failed", "ورود ناموفق بود"},
      // Below U+4E00 (here U+4DC0, a hexagram) is not an ideograph: shown as it came.
      {SignInError::rejected("\u4DC0 closed"), "\u4DC0 closed", "\u4DC0 closed"},
      {SignInError::rejected("  Account disabled "), "Account disabled", "Account disabled"},
      {SignInError::web_verification(),
       "This site/account requires web verification. Sign in in a browser, then copy and import the subscription link.",
       "این سایت/حساب به تأیید هویت تحت وب نیاز دارد. در مرورگر وارد شوید، سپس لینک اشتراک را کپی و وارد کنید"},
  };
  // One error value is rendered twice: it holds no finished text, so the language at the time of
  // the call decides.
  for (const Case& c : cases) {
    set_language(Language::English);
    EXPECT_EQ(sign_in_error_text(c.error, " https://p.example/ "), c.english);
    set_language(Language::Persian);
    EXPECT_EQ(sign_in_error_text(c.error, " https://p.example/ "), c.persian);
  }
}

TEST_F(Forms, SizesAndDates) {
  // Units step by 1024, and the unit is chosen before rounding: 1048575 bytes are still below 1
  // MB, so they show as 1024.00 KB. PB is the last unit, so larger values just grow in front of
  // it, up to 16384.00 PB for the largest 64-bit count.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {512, "512 B"},          {1023, "1023 B"},
      {1024, "1.00 KB"},   {1536, "1.50 KB"},       {1024ull * 1024 - 1, "1024.00 KB"},
      {1024ull * 1024, "1.00 MB"}, {5ull << 30, "5.00 GB"}, {2048ull << 50, "2048.00 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "16384.00 PB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;

  // Seconds since 1970 in UTC, cut to the day: 86399 is the last second of the first day and 86400
  // the first of the next. 2000 has a 29 February, 2100 has none: one second after 4107542399 it
  // is already 1 March.
  const std::pair<std::uint64_t, const char*> dates[] = {
      {0, "1970-01-01"},           {86399, "1970-01-01"},      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},   {4107542399, "2100-02-28"}, {253402300799, "9999-12-31"},
  };
  for (const auto& [seconds, text] : dates) EXPECT_EQ(format_date(seconds), text) << seconds;
}

TEST_F(Forms, TrafficLines) {
  EXPECT_EQ(traffic_lines(std::nullopt), std::nullopt);
  // The first line is the sum of the first two counters: 1023 + 1 = 1024 bytes, shown as 1.00 KB.
  // An expiry of 0 reads as not provided, just like a missing one.
  EXPECT_EQ(traffic_lines(SubscriptionUsage{1023, 1, 0, 0}), (TrafficLines{"1.00 KB", "0 B", "Not provided"}));
  EXPECT_EQ(traffic_lines(SubscriptionUsage{1, 2, 3, std::nullopt}), (TrafficLines{"3 B", "3 B", "Not provided"}));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the largest value; wrapped round, max + 5 would be 4 and show as "4 B".
  EXPECT_EQ(traffic_lines(SubscriptionUsage{max, 5, 1536, 86399}),
            (TrafficLines{"16384.00 PB", "1.50 KB", "1970-01-01"}));
  set_language(Language::Persian);
  EXPECT_EQ(traffic_lines(SubscriptionUsage{0, 0, 0, 0})->expiry, "ارائه نشده");
}

TEST_F(Forms, SpeedReportLines) {
  SpeedReport report;
  report.done = 3;
  report.total = 4;
  // The four rows cover a latency without throughput, both values, a marked timeout, and no
  // latency without that mark, which reads "failed/timed out". 87.456 is rounded to 87.46.
  report.results = {{120, std::nullopt, "n1", false}, {35, 87.456, "n2", false},
                    {std::nullopt, std::nullopt, "n3", true}, {std::nullopt, std::nullopt, "n4", false}};
  report.pick = SpeedPick{"n2", "fastest"};
  EXPECT_THAT(speed_report_lines(report),
              ElementsAre("Speed test progress: 3/4", "n1: latency 120ms / throughput —",
                          "n2: latency 35ms / throughput 87.46 Mbps", "n3: latency timed out / throughput —",
                          "n4: latency failed/timed out / throughput —", "Selected n2 (fastest)"));
  set_language(Language::Persian);
  // The reason "fastest" comes from the report and is shown as it is, so it stays English here.
  EXPECT_THAT(speed_report_lines(report),
              ElementsAre("پیشرفت تست سرعت: 3/4", "n1: تأخیر 120ms / سرعت —", "n2: تأخیر 35ms / سرعت 87.46 Mbps",
                          "n3: تأخیر مهلت تمام شد / سرعت —", "n4: تأخیر ناموفق/مهلت تمام شد / سرعت —",
                          "انتخاب شد: n2 (fastest)"));
  // Cancelling wins over everything else: the results and the pick are still in the report but no
  // longer shown.
  report.cancelled = true;
  EXPECT_THAT(speed_report_lines(report), ElementsAre("تست سرعت لغو شد"));
}

TEST_F(Forms, StatusTextNamesTheNodeOnlyWhileConnected) {
  struct Case {
    EngineState state;
    std::optional<std::string> node;
    const char* english;
    const char* persian;
  };
  // NotConfigured, Ready and Connecting are given a node too, to prove that it is left out there.
  const Case cases[] = {
      {EngineState::NotConfigured, "n1", "Not configured", "پیکربندی نشده"},
      {EngineState::SignedIn, {}, "Signed in (no subscription)", "وارد شده (بدون اشتراک)"},
      {EngineState::Ready, "n1", "Not connected", "وصل نشده"},
      {EngineState::Connecting, "n1", "Connecting", "در حال اتصال"},
      {EngineState::Connected, {}, "Connected", "متصل"},
      {EngineState::Connected, "n1", "Connected · n1", "متصل · n1"},
      {EngineState::Failed, {}, "Error", "خطا"},
  };
  for (const Case& c : cases) {
    set_language(Language::English);
    EXPECT_EQ(status_text(c.state, c.node), c.english);
    set_language(Language::Persian);
    EXPECT_EQ(status_text(c.state, c.node), c.persian);
  }
}

}  // namespace
}  // namespace qm::app
