#include "core/ports/ports.hpp"

#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace qm {
namespace {

TEST(HeaderValue, AsciiCaseOnlyFirstMatch) {
  const HeaderList headers = {{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"\xc3\x89tag", "x"}};
  EXPECT_EQ(header_value(headers, "Set-Cookie"), "a=1");
  EXPECT_EQ(header_value(headers, "SET-COOKIE"), "a=1");
  EXPECT_FALSE(header_value(headers, "set-cooki"));
  EXPECT_FALSE(header_value(headers, "\xc3\xa9tag"));  // É and é differ outside ASCII
  EXPECT_EQ(header_value(headers, "\xc3\x89TAG"), "x");
}

TEST(HttpRequestHeader, AppendsInOrderWhileChaining) {
  const HttpRequest r = HttpRequest::header(HttpRequest{HttpMethod::Post, "https://p.example/", {}, {}},
                                            "Accept", "application/json")
                            .header("X-A", "1");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Accept", "application/json"}));
  EXPECT_EQ(r.headers[1].first, "X-A");
}

TEST(SysproxyErrorDisplay, FollowsLanguageAndKeepsText) {
  set_language(Language::Persian);
  EXPECT_EQ(SysproxyError::backend("code 5").display(), "پشتیبان پراکسی سیستم در دسترس نیست: code 5");
  set_language(Language::English);
  EXPECT_EQ(SysproxyError::unsupported("kde").display(),
            "System proxy is not supported in this desktop environment: kde");
}

TEST(SystemClockTest, SleepsAndZeroReturnsAtOnce) {
  test::Runtime rt;
  SystemClock clock;
  rt.run([&]() -> Task<void> {
    const Instant a = co_await clock.now();
    co_await clock.sleep(Duration::zero());
    co_await clock.sleep(std::chrono::milliseconds(20));
    const Instant b = co_await clock.now();
    EXPECT_GE(b - a, std::chrono::milliseconds(20));
  }());
}

}  // namespace
}  // namespace qm
