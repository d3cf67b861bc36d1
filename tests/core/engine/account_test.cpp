#include "core/engine/account.hpp"

#include <gtest/gtest.h>

#include "support/fake_ports.hpp"
#include "support/memory_credentials.hpp"
#include "support/run.hpp"

namespace qm {
namespace {

using test::FakeHttp;

class LanguageGuard {
 public:
  explicit LanguageGuard(Language language) : saved_(current_language()) { set_language(language); }
  ~LanguageGuard() { set_language(saved_); }

 private:
  Language saved_;
};

TEST(FormUrlencode, EscapesValuesButNotKeys) {
  struct Case {
    std::vector<FormField> fields;
    std::string expected;
  };
  const Case cases[] = {
      {{{"email", "a+b@x.io"}, {"password", "a b&d"}}, "email=a%2Bb%40x.io&password=a%20b%26d"},
      {{{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
      {{{"k", "é/=?%"}}, "k=%C3%A9%2F%3D%3F%25"},
      {{{"a b", ""}}, "a b="},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.fields), c.expected) << c.expected;
}

TEST(ExtractToken, LinksAndBareTokens) {
  struct Case {
    std::string_view text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"https://p.example/sub/Ab12", "Ab12"},
      {"  https://p.example/link/sub/Ab12?x=1\n", "Ab12"},
      {"https://p.example/sub/Ab12/sub/Zz", "Ab12"},
      {"https://p.example/sub/", std::nullopt},
      {"https://p.example/sub/-Ab", std::nullopt},
      {"Ab12", "Ab12"},
      {"\u3000Ab12\u00a0", "Ab12"},  // Unicode white space is trimmed too
      {"Ab-12", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://p.example/s/Ab12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_token(c.text), c.token) << c.text;
}

TEST(UrlHost, TextBetweenSchemeAndPath) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> host;
  };
  const Case cases[] = {
      {"https://p.example/sub/x", "p.example"},
      {"https://User@P.example:8443?q", "User@P.example:8443"},
      {"http://p.example#f", "p.example"},
      {"https://p.example", "p.example"},
      {"https:///path", std::nullopt},
      {"p.example/sub/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(ResolveSubscriptionLink, LinksTokensAndErrors) {
  struct Case {
    std::string_view site;
    std::string_view link;
    std::expected<std::string, LinkError> expected;
  };
  const auto invalid = std::unexpected(LinkError::InvalidFormat);
  const auto mismatch = std::unexpected(LinkError::HostMismatch);
  const Case cases[] = {
      {"https://p.example//", "Ab12", "https://p.example/sub/Ab12"},
      {"https://p.example", " https://P.EXAMPLE/sub/Ab12?x=1 ", "https://P.EXAMPLE/sub/Ab12?x=1"},
      {"https://p.example:8443", "https://p.example/sub/Ab12", mismatch},
      {"https://p.example", "https://other.example/sub/Ab12", mismatch},
      {"p.example", "https://p.example/sub/Ab12", invalid},  // the site has no host
      {"https://p.example", "p.example/sub/Ab12", invalid},
      {"https://p.example", "Ab-12", invalid},
      {"https://p.example", "https://p.example/sub/", invalid},
      {"https://p.example", "", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_subscription_link(c.site, c.link), c.expected) << c.site << " " << c.link;
  }
}

TEST(SubscriptionUrlFromReply, AbsoluteAndRelativeLinks) {
  static const std::string kDeep(200, '[');
  struct Case {
    std::string_view site;
    std::string_view reply;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"https://p.example/", R"({"sub_url": "/link/sub/Ab12?x=1"})", "https://p.example/link/sub/Ab12"},
      {"https://p.example", R"({"sub_url": " https://cdn.example/sub/Ab12/clash "})",
       "https://cdn.example/sub/Ab12"},
      {"https://p.example", R"({"sub_url": "Ab12"})", std::nullopt},  // a bare token is refused
      {"https://p.example", R"({"sub_url": "/sub/"})", std::nullopt},
      {"https://p.example", R"({"sub_url": 5})", std::nullopt},
      {"https://p.example", R"({"url": "/sub/Ab12"})", std::nullopt},
      {"https://p.example", R"(["/sub/Ab12"])", std::nullopt},
      {"https://p.example", "not json", std::nullopt},
      {"https://p.example", kDeep, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(subscription_url_from_reply(c.site, c.reply), c.url) << c.reply;
}

TEST(JudgeSignInReply, HeadersThenBody) {
  struct Case {
    std::string_view label;
    std::expected<HttpResponse, HttpError> reply;
    std::expected<void, SignInError> expected;
  };
  const std::expected<void, SignInError> ok;
  const auto unreachable = std::unexpected(SignInError::unreachable());
  const auto web = std::unexpected(SignInError::web_verification());
  const Case cases[] = {
      {"redirect with cookie, any status",
       FakeHttp::response(500, "", {{"HX-Redirect", "/dashboard"}, {"Set-Cookie", "s=1"}}), ok},
      {"redirect without cookie", FakeHttp::response(200, "", {{"HX-Redirect", "/dashboard"}}), unreachable},
      {"mfa redirect", FakeHttp::response(200, "", {{"hx-redirect", "/auth/mfa"}, {"set-cookie", "s=1"}}), web},
      {"MFA in upper case is not the verification value",
       FakeHttp::response(200, "", {{"hx-redirect", "/auth/MFA"}, {"set-cookie", "s=1"}}), ok},
      {"ret 0 without msg", FakeHttp::response(200, R"({"ret": 0})"),
       std::unexpected(SignInError::rejected(""))},
      {"ret 0 with msg", FakeHttp::response(200, R"({"ret": 0, "msg": "Wrong password"})"),
       std::unexpected(SignInError::rejected("Wrong password"))},
      {"ret 0 with a non-text msg", FakeHttp::response(200, R"({"ret": 0, "msg": 7})"),
       std::unexpected(SignInError::rejected(""))},
      {"captcha refusal", FakeHttp::response(200, R"({"ret": 0, "msg": "错误：系统无法接受你的验证结果，请重试"})"), web},
      {"ret 1 without redirect", FakeHttp::response(200, R"({"ret": 1, "msg": "ok"})"), unreachable},
      {"ret 0.0", FakeHttp::response(200, R"({"ret": 0.0, "msg": "x"})"), unreachable},
      {"ret text", FakeHttp::response(200, R"({"ret": "0", "msg": "x"})"), unreachable},
      {"not an object", FakeHttp::response(200, "[0]"), unreachable},
      {"not json", FakeHttp::response(200, "<html>"), unreachable},
      {"transport failure", std::unexpected(HttpError::timeout(10000)), unreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_sign_in_reply(c.reply), c.expected) << c.label;
}

TEST(JudgeSignInReply, InvalidUtf8InTheMessageIsReplaced) {
  auto reply = FakeHttp::response(200, "{\"ret\": 0, \"msg\": \"a\xff\"}");
  EXPECT_EQ(judge_sign_in_reply(reply), std::unexpected(SignInError::rejected("a\xEF\xBF\xBD")));
}

TEST(AccountTexts, BothLanguages) {
  struct Case {
    Language language;
    std::string detail;
    std::string invalid;
    std::string mismatch;
    std::string missing;
  };
  const Case cases[] = {
      {Language::English,
       "This site/account requires web verification. Sign in in a browser, then copy and import "
       "the subscription link.",
       "Invalid subscription link format",
       "The panel address does not match the subscription link domain; check the site address "
       "used at sign-in",
       "Could not fetch the subscription automatically; paste the subscription link manually"},
      {Language::Persian,
       "این سایت/حساب به تأیید هویت تحت وب نیاز دارد. در مرورگر وارد شوید، سپس لینک اشتراک را کپی و وارد کنید",
       "فرمت لینک اشتراک نامعتبر است",
       "آدرس پنل با دامنه لینک اشتراک یکسان نیست؛ آدرس واردشده هنگام ورود را بررسی کنید",
       "دریافت خودکار اشتراک ناموفق بود؛ لینک اشتراک را بهصورت دستی جایگذاری کنید"},
  };
  for (const auto& c : cases) {
    LanguageGuard language(c.language);
    EXPECT_EQ(SignInError::web_verification().detail(), c.detail);
    EXPECT_EQ(text_of(LinkError::InvalidFormat).format(), c.invalid);
    EXPECT_EQ(text_of(LinkError::HostMismatch).format(), c.mismatch);
    EXPECT_EQ(kSubscriptionLinkMissingText.format(), c.missing);
    EXPECT_EQ(SignInError::rejected("Wrong password").detail(), "Wrong password");
    EXPECT_EQ(SignInError::unreachable().detail(), "");
  }
}

// ---- The handlers over scripted ports ----

struct AccountFlow : ::testing::Test {
  test::Runtime rt{2};
  test::FakeHttp http;
  test::MemoryCredentials credentials;

  std::expected<void, SignInError> sign_in(const Command::SignIn& command) {
    return rt.run(sign_in_request(http, command));
  }
  std::optional<std::string> link(const Command::SignIn& command) {
    return rt.run(obtain_subscription_link(http, credentials, command));
  }
};

TEST_F(AccountFlow, SignInPostsTheFormToTheSite) {
  http.push(FakeHttp::response(302, "", {{"HX-Redirect", "/user"}, {"Set-Cookie", "uid=1"}}));
  const Command::SignIn command{"https://p.example//", "me+1@x.io", "a b&d", true};
  EXPECT_TRUE(sign_in(command));

  const auto sent = http.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, HttpMethod::Post);
  EXPECT_EQ(sent[0].url, "https://p.example/auth/login");
  EXPECT_EQ(sent[0].headers,
            (HeaderList{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(test::body_of(sent[0]), "email=me%2B1%40x.io&password=a%20b%26d");
  EXPECT_TRUE(credentials.calls().empty());
}

TEST_F(AccountFlow, FailedSignInTouchesNothingElse) {
  http.push(FakeHttp::response(200, R"({"ret": 0, "msg": "Wrong password"})"));
  EXPECT_EQ(sign_in({"https://p.example", "me@x.io", "pw", true}),
            std::unexpected(SignInError::rejected("Wrong password")));
  EXPECT_EQ(http.count(), 1u);
  EXPECT_TRUE(credentials.calls().empty());
}

TEST_F(AccountFlow, LinkObtainedStoresTokenAndKeepsOrDropsThePassword) {
  for (const bool remember : {true, false}) {
    test::MemoryCredentials store;
    store.preset(CredentialKind::Password, "old");
    http.push(FakeHttp::response(200, R"({"sub_url": "/link/sub/Ab12?x=1"})"));
    const Command::SignIn command{"https://p.example/", "me@x.io", "pw", remember};
    const auto url = rt.run(obtain_subscription_link(http, store, command));
    EXPECT_EQ(url, "https://p.example/link/sub/Ab12");

    const auto sent = http.requests().back();
    EXPECT_EQ(sent.method, HttpMethod::Get);
    EXPECT_EQ(sent.url, "https://p.example/user/subscription-url");
    EXPECT_TRUE(sent.headers.empty());
    EXPECT_FALSE(sent.body);
    if (remember) {
      EXPECT_EQ(store.calls(), (std::vector<std::string>{"set token Ab12", "set password pw"}));
      EXPECT_EQ(store.stored(CredentialKind::Password), "pw");
    } else {
      EXPECT_EQ(store.calls(), (std::vector<std::string>{"set token Ab12", "remove password"}));
      EXPECT_EQ(store.stored(CredentialKind::Password), std::nullopt);
    }
  }
}

TEST_F(AccountFlow, LinkMissingLeavesTheCredentialStoreAlone) {
  const std::vector<test::FakeHttp::Reply> replies = {
      FakeHttp::response(404, R"({"sub_url": "/sub/Ab12"})"),
      FakeHttp::response(200, R"({"sub_url": "Ab12"})"),
      FakeHttp::response(200, "oops"),
      std::unexpected(HttpError::timeout(10000)),
  };
  credentials.preset(CredentialKind::Password, "old");
  for (const auto& reply : replies) {
    http.push(reply);
    EXPECT_EQ(link({"https://p.example", "me@x.io", "pw", false}), std::nullopt);
  }
  EXPECT_TRUE(credentials.calls().empty());
  EXPECT_EQ(credentials.stored(CredentialKind::Password), "old");
}

TEST_F(AccountFlow, CredentialFailuresDoNotStopTheSignIn) {
  credentials.fail_with("locked");
  http.push(FakeHttp::response(200, R"({"sub_url": "https://p.example/sub/Ab12"})"));
  EXPECT_EQ(link({"https://p.example", "me@x.io", "pw", true}), "https://p.example/sub/Ab12");
  EXPECT_EQ(credentials.calls(), (std::vector<std::string>{"set token Ab12", "set password pw"}));
}

// The password only ever goes where the user pointed it: both requests keep the site's own
// scheme and host, so an https:// site is never asked over plain http.
TEST_F(AccountFlow, HttpsSiteIsNeverAskedInTheClear) {
  for (const std::string_view site : {"https://p.example", "HTTPS://p.example///", "https://p.example:8443/panel/"}) {
    http.push(FakeHttp::response(200, "", {{"hx-redirect", "/user"}, {"set-cookie", "s=1"}}));
    http.push(FakeHttp::response(200, R"({"sub_url": "http://p.example/sub/Ab12"})"));
    const Command::SignIn command{std::string(site), "me@x.io", "pw", false};
    ASSERT_TRUE(sign_in(command));
    link(command);
  }
  for (const auto& request : http.requests()) {
    const std::string_view url = request.url;
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("HTTPS://")) << url;
    EXPECT_EQ(url_host(url)->substr(0, 9), "p.example") << url;
  }
}

TEST_F(AccountFlow, ImportStoresTheTokenOnly) {
  credentials.preset(CredentialKind::Password, "old");
  const auto url = rt.run(import_subscription(credentials, {"https://p.example//", " Ab12 "}));
  EXPECT_EQ(url, "https://p.example/sub/Ab12");
  EXPECT_EQ(credentials.calls(), (std::vector<std::string>{"set token Ab12"}));
  EXPECT_EQ(credentials.stored(CredentialKind::Password), "old");
  EXPECT_EQ(http.count(), 0u);
}

TEST_F(AccountFlow, ImportErrorsStoreNothing) {
  EXPECT_EQ(rt.run(import_subscription(credentials, {"https://p.example", "Ab-12"})),
            std::unexpected(LinkError::InvalidFormat));
  EXPECT_EQ(rt.run(import_subscription(credentials, {"https://p.example:8443", "https://p.example/sub/Ab12"})),
            std::unexpected(LinkError::HostMismatch));
  EXPECT_TRUE(credentials.calls().empty());
}

}  // namespace
}  // namespace qm
