// The widget tree of the sign-in page and of a full dashboard, in both languages.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/view.hpp"
#include "tree.hpp"

namespace qm::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using M = Message;

// Sets just the three fields these tests care about; a node's line shows security and network as
// "[reality+tcp]" or "[tls+xhttp]", and the rest keep their defaults.
Outbound outbound(Security security, Network network) {
  Outbound o;
  o.address = "a.example";
  o.security = security;
  o.network = network;
  return o;
}

// Everything the dashboard can show at once.
App full_dashboard() {
  App app;
  app.show_dashboard = true;
  app.state = EngineState::Connected;
  app.connected_node = "n1";
  app.manual = true;
  app.selected_node = "n1";
  app.nodes = {Node{"n1", outbound(Security::Reality, Network::Tcp), false, NodeStatus::Usable},
               Node{"mine", outbound(Security::Tls, Network::Xhttp), true, NodeStatus::Usable},
               Node{"old", std::nullopt, false, NodeStatus::IncompleteConfig}};
  app.usage = SubscriptionUsage{1023, 1, 1536, 86399};
  app.notice = "Connected: n1";
  app.subscription_error = "Site unreachable";
  app.auto_update_stopped = true;
  app.subscription_invalid = true;
  app.speed_prompt = "Speed test uses a small amount of traffic (up to 10MB per node)";
  SpeedReport report;
  report.done = 1;
  report.total = 2;
  report.results = {{120, std::nullopt, "n1", false}};
  app.speed_report = report;
  app.settings_error = "Local port cannot be 0";
  app.period_input = "6";
  app.port_input = "0";
  return app;
}

// The language is process-wide state that the view reads when it builds its texts. It is set to
// English on both sides of a test, so a test that switches to Persian can't change the outcome of
// another, whatever order they run in.
class View : public ::testing::Test {
 protected:
  void SetUp() override { set_language(Language::English); }
  void TearDown() override { set_language(Language::English); }
};

TEST_F(View, SignInPage) {
  App app;
  app.site = "https://p.example";
  app.password = "pw";
  app.remember = true;
  EXPECT_THAT(test::describe(view(app)),
              ElementsAre("text 22 quillmarten client", "text 12 Language", "button 16 English *", "button 16 فارسی",
                          "text 16 Sign in to panel account",
                          "input Site address (with scheme, e.g. https://panel.example.com) = https://p.example",
                          "input Email = ", "input Password = pw masked", "checkbox [x] Remember password",
                          "text 13 ", "button 16 Sign in", "rule", "text 14 Import subscription link manually",
                          "text 12 Useful for MFA/captcha sites or when auto-fetch fails",
                          "input Site address (must match the subscription link domain) = ",
                          "input Subscription link or raw token = ", "button 16 Import",
                          "text 14 Import vless:// share link",
                          "text 12 Local node, independent of subscriptions, no sign-in needed (missing fields are "
                          "listed)",
                          "input vless://uuid@host:port?...#node-name = ", "button 16 Import node"));
  const Widget tree = view(app);
  EXPECT_EQ(test::buttons(tree, "Sign in").at(0)->on_press, Message(M::SignInPressed{}));
  EXPECT_EQ(test::buttons(tree, "English *").at(0)->on_press, Message(M::LanguageChosen{Language::English}));
  EXPECT_EQ(test::buttons(tree, "فارسی").at(0)->on_press, Message(M::LanguageChosen{Language::Persian}));
  EXPECT_EQ(test::input(tree, "Email")->on_input("a"), Message(M::EmailChanged{"a"}));
  EXPECT_EQ(test::input(tree, "Password")->on_input("b"), Message(M::PasswordChanged{"b"}));
  EXPECT_EQ(test::checkbox(tree, "Remember password")->on_toggle(false), Message(M::RememberToggled{false}));
  EXPECT_EQ(test::input(tree, "Subscription link or raw token")->on_input("t"), Message(M::ImportLinkChanged{"t"}));
  EXPECT_EQ(test::input(tree, "vless://uuid@host:port?...#node-name")->on_input("v"),
            Message(M::ShareLinkChanged{"v"}));
  // No dashboard control on this page.
  EXPECT_TRUE(test::buttons(tree, "Exit").empty());
}

TEST_F(View, SignInPageInPersian) {
  set_language(Language::Persian);
  App app;
  app.sign_in_error = "ورود ناموفق بود";
  const auto lines = test::describe(view(app));
  EXPECT_THAT(lines, ElementsAre("text 22 کلاینت quillmarten", "text 12 زبان", "button 16 English",
                                 "button 16 فارسی *", "text 16 ورود به حساب پنل",
                                 "input آدرس سایت (با پروتکل، مثل https://panel.example.com) = ", "input ایمیل = ",
                                 "input رمز عبور =  masked", "checkbox [ ] به خاطر سپردن رمز عبور",
                                 "text 13 ورود ناموفق بود", "button 16 ورود", "rule",
                                 "text 14 وارد کردن دستی پیوند اشتراک",
                                 "text 12 برای سایتهای دارای تأیید دومرحلهای/کپچا یا وقتی دریافت خودکار ناموفق است",
                                 "input آدرس سایت (باید با دامنه پیوند اشتراک یکسان باشد) = ",
                                 "input پیوند اشتراک یا توکن خام = ", "button 16 وارد کردن",
                                 "text 14 وارد کردن پیوند اشتراک vless://",
                                 "text 12 نود محلی، مستقل از اشتراک و بدون نیاز به ورود (فیلدهای ناموجود فهرست میشوند)",
                                 "input vless://uuid@host:port?...#نام-نود = ", "button 16 وارد کردن نود"));
}

TEST_F(View, FullDashboard) {
  const App app = full_dashboard();
  EXPECT_THAT(
      test::describe(view(app)),
      ElementsAre(
          "text 22 quillmarten client", "text 12 Language", "button 16 English *", "button 16 فارسی",
          "text 16 Connected · n1", "text 12 Connected using your manual selection; speed selection skipped",
          "button 16 Connect (disabled)", "button 16 Disconnect", "button 16 Speed test & auto-select (disabled)",
          "button 16 Refresh subscription", "button 16 Sign in again", "button 16 Exit",
          "text 12 Tip: click a node below to connect manually (AC-25; overrides auto-selection)", "rule",
          "text 13 Notice: Connected: n1", "text 13 Subscription: Site unreachable",
          "text 13 Auto-update stopped after repeated failures; click \"Refresh subscription\" to retry",
          "text 13 Subscription invalid: reset the subscription link in the panel and sign in again, or paste a new "
          "link manually",
          "button 16 Sign in again", "text 13 Speed test uses a small amount of traffic (up to 10MB per node)",
          "button 16 Confirm speed test", "button 16 Cancel", "text 13 Speed test progress: 1/2",
          "text 13 n1: latency 120ms / throughput —", "button 16 Cancel speed test", "text 14 Nodes",
          "button 13 n1  [reality+tcp] Usable", "button 13 mine (manual)  [tls+xhttp] Usable",
          "text 13 old  [-] Incomplete config", "text 14 Traffic", "text 13 Used 1.00 KB / Total 1.50 KB",
          "text 13 Expires 1970-01-01", "text 14 Settings", "input Auto-update period (1–24 hours) = 6 width 260",
          "text 12 hours (default 6, range 1–24)", "input Local proxy port = 0 width 260",
          "text 12 default 10808 (ignored while connected)",
          "checkbox [x] Auto-select (suggest the optimal node after a connection failure)",
          "checkbox [x] Auto-reconnect (switch nodes when a subscription update invalidates the current node)",
          "button 16 Apply settings", "text 12 Local port cannot be 0", "rule",
          "text 14 Import subscription link manually",
          "text 12 Useful for MFA/captcha sites or when auto-fetch fails",
          "input Site address (must match the subscription link domain) = ",
          "input Subscription link or raw token = ", "button 16 Import", "text 14 Import vless:// share link",
          "text 12 Local node, independent of subscriptions, no sign-in needed (missing fields are listed)",
          "input vless://uuid@host:port?...#node-name = ", "button 16 Import node",
          // Below the page, in view wherever it is scrolled to.
          "rule", "text 13 Notice: Connected: n1"));

  const Widget tree = view(app);
  EXPECT_EQ(test::buttons(tree, "mine (manual)  [tls+xhttp] Usable").at(0)->on_press,
            Message(M::ConnectNode{"mine"}));
  EXPECT_EQ(test::buttons(tree, "Sign in again").size(), 2u);
  for (const Button* b : test::buttons(tree, "Sign in again")) EXPECT_EQ(b->on_press, Message(M::SignInAgain{}));
  EXPECT_EQ(test::buttons(tree, "Cancel").at(0)->on_press, Message(M::SpeedPromptDismissed{}));
  EXPECT_EQ(test::buttons(tree, "Confirm speed test").at(0)->on_press, Message(M::SpeedTestConfirmed{}));
  EXPECT_EQ(test::buttons(tree, "Cancel speed test").at(0)->on_press, Message(M::CancelSpeedTestPressed{}));
  EXPECT_EQ(test::buttons(tree, "Exit").at(0)->on_press, Message(M::ExitPressed{}));
  EXPECT_EQ(test::input(tree, "Local proxy port")->on_input("1"), Message(M::PortChanged{"1"}));
  EXPECT_EQ(test::checkbox(tree, "Auto-select (suggest the optimal node after a connection failure)")->on_toggle(false),
            Message(M::AutoSelectToggled{false}));
}

TEST_F(View, FullDashboardInPersian) {
  set_language(Language::Persian);
  App app = full_dashboard();
  app.language = Language::Persian;
  const auto lines = test::describe(view(app));
  // Looks for chosen lines instead of comparing the full list, since the order is already fixed by
  // the English test. "(disabled)" stays English because the describing helper adds it, and digits
  // and units such as "1.00 KB" are the same in both languages.
  for (const char* line :
       {"button 16 فارسی *", "text 16 متصل · n1", "text 12 با انتخاب دستی متصل شد؛ انتخاب خودکار نادیده گرفته شد",
        "button 16 اتصال (disabled)", "button 16 قطع", "button 16 تست سرعت و انتخاب خودکار (disabled)",
        "button 16 بهروزرسانی اشتراک", "button 16 ورود مجدد", "button 16 خروج",
        "text 13 پیام: Connected: n1", "text 13 اشتراک: Site unreachable",
        "text 13 بهروزرسانی خودکار پس از خطاهای پیدرپی متوقف شد؛ برای تلاش مجدد «بهروزرسانی اشتراک» را بزنید",
        "button 16 تأیید تست سرعت", "button 16 لغو", "text 13 پیشرفت تست سرعت: 1/2", "text 13 n1: تأخیر 120ms / سرعت —",
        "button 16 لغو تست سرعت", "text 14 نودها", "button 13 mine (دستی)  [tls+xhttp] قابل استفاده",
        "text 14 ترافیک", "text 13 مصرفشده 1.00 KB / کل 1.50 KB", "text 13 انقضا 1970-01-01", "text 14 تنظیمات",
        "input دوره بهروزرسانی خودکار (1–24 ساعت) = 6 width 260", "text 12 ساعت (پیشفرض 6، محدوده 1–24)",
        "input پورت پراکسی محلی = 0 width 260", "text 12 پیشفرض 10808 (در حین اتصال بیاثر است)",
        "button 16 اعمال تنظیمات"}) {
    EXPECT_THAT(lines, Contains(line));
  }
  // Stored texts keep the language they were built in.
  EXPECT_THAT(lines, Contains("text 12 Local port cannot be 0"));
}

TEST_F(View, TheNewestNoticeIsBelowThePageOnBothPages) {
  for (const bool dashboard : {false, true}) {
    App app;
    app.show_dashboard = dashboard;
    EXPECT_EQ(status_line(app), std::nullopt);
    app.notice = "Too many operations; try again shortly";
    const Widget tree = view(app);
    const auto& window = std::get<Column>(tree.value);
    ASSERT_EQ(window.children.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Scroll>(window.children[0].value));
    EXPECT_THAT(test::describe(window.children[1]), ElementsAre("rule", "text 13 Notice: Too many operations; try again shortly"));
  }
}

TEST_F(View, EnterInAFieldSubmitsItsForm) {
  struct Case {
    bool dashboard;
    const char* placeholder;
    Message submit;
  };
  const Case cases[] = {
      {false, "Site address (with scheme, e.g. https://panel.example.com)", M::SignInPressed{}},
      {false, "Email", M::SignInPressed{}},
      {false, "Password", M::SignInPressed{}},
      {false, "Site address (must match the subscription link domain)", M::ImportPressed{}},
      {true, "Subscription link or raw token", M::ImportPressed{}},
      {true, "vless://uuid@host:port?...#node-name", M::ImportShareLinkPressed{}},
      {true, "Auto-update period (1–24 hours)", M::ApplySettingsPressed{}},
      {true, "Local proxy port", M::ApplySettingsPressed{}},
  };
  for (const Case& c : cases) {
    App app;
    app.show_dashboard = c.dashboard;
    const Widget tree = view(app);
    const TextInput* field = test::input(tree, c.placeholder);
    ASSERT_NE(field, nullptr) << c.placeholder;
    EXPECT_EQ(field->on_submit, c.submit) << c.placeholder;
  }
}

TEST_F(View, NodeNamesAreTheKeysAndTheShortenablePartOfTheirLines) {
  App app = full_dashboard();
  app.connected_node = "mine";
  std::vector<std::pair<std::string, std::string>> seen;  // key, the part that may shorten
  std::function<void(const Widget&)> walk = [&](const Widget& w) {
    if (!w.key.empty()) {
      const auto* b = std::get_if<Button>(&w.value);
      const auto* t = std::get_if<Text>(&w.value);
      const std::string& label = b ? b->label : t->text;
      const std::optional<Elide>& elide = b ? b->elide : t->elide;
      ASSERT_TRUE(elide.has_value());
      seen.emplace_back(w.key, label.substr(elide->begin, elide->end - elide->begin));
    }
    if (const auto* c = std::get_if<Column>(&w.value)) for (const Widget& child : c->children) walk(child);
    if (const auto* r = std::get_if<Row>(&w.value)) for (const Widget& child : r->children) walk(child);
    if (const auto* s = std::get_if<Scroll>(&w.value)) for (const Widget& child : s->content) walk(child);
  };
  walk(view(app));
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::string>{"n1", "n1"},
                                std::pair<std::string, std::string>{"mine", "mine"},
                                std::pair<std::string, std::string>{"old", "old"}));
  // The status names the connected node at its end; only that part gives way.
  std::vector<const Text*> texts;
  const Widget tree = view(app);
  test::collect(tree, texts);
  const auto status = std::find_if(texts.begin(), texts.end(), [](const Text* t) { return t->size == 16; });
  ASSERT_NE(status, texts.end());
  ASSERT_EQ((*status)->text, "Connected · mine");
  ASSERT_TRUE((*status)->elide.has_value());
  EXPECT_EQ((*status)->text.substr((*status)->elide->begin), "mine");
}

TEST_F(View, ButtonsAreEnabledByStateAndSelection) {
  struct Case {
    EngineState state;
    std::optional<std::string> selected;
    bool connect, disconnect, speed_test;
  };
  const Case cases[] = {
      {EngineState::Ready, std::nullopt, false, false, true},  // nothing clicked yet
      {EngineState::Ready, "n1", true, false, true},
      {EngineState::Failed, "n1", true, false, true},
      {EngineState::Connecting, "n1", false, false, false},
      {EngineState::Connected, "n1", false, true, false},
  };
  for (const Case& c : cases) {
    App app;
    app.show_dashboard = true;
    app.state = c.state;
    app.selected_node = c.selected;
    const Widget tree = view(app);
    const auto& connect = test::buttons(tree, "Connect").at(0)->on_press;
    EXPECT_EQ(connect.has_value(), c.connect) << static_cast<int>(c.state);
    if (connect) {
      EXPECT_EQ(*connect, Message(M::ConnectNode{*c.selected}));
    }
    EXPECT_EQ(test::buttons(tree, "Disconnect").at(0)->on_press.has_value(), c.disconnect);
    EXPECT_EQ(test::buttons(tree, "Speed test & auto-select").at(0)->on_press.has_value(), c.speed_test);
  }
}

TEST_F(View, DashboardLeavesOutWhatIsAbsent) {
  App app;
  app.show_dashboard = true;
  app.state = EngineState::Ready;
  SpeedReport report;
  report.cancelled = true;
  app.speed_report = report;
  const auto lines = test::describe(view(app));
  EXPECT_THAT(lines, Contains("text 13 No nodes yet; sign in or import a subscription"));
  EXPECT_THAT(lines, Contains("text 13 Panel did not provide traffic information"));
  EXPECT_THAT(lines, Contains("text 13 Speed test cancelled"));
  EXPECT_THAT(lines, Contains("button 16 Cancel speed test (disabled)"));
  // The empty settings error keeps its place; notice and subscription lines are gone.
  EXPECT_THAT(lines, Contains("text 12 "));
  EXPECT_THAT(lines, Contains("text 12 "));
  EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("text 13 Notice"))));
  EXPECT_THAT(lines, Not(Contains("text 12 Connected using your manual selection; speed selection skipped")));

  report.cancelled = false;
  report.finished = true;
  app.speed_report = report;
  EXPECT_THAT(test::describe(view(app)), Not(Contains(::testing::StartsWith("button 16 Cancel speed test"))));
}

}  // namespace
}  // namespace qm::app
