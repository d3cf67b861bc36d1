// The HTTP client wipes a request's body (the sign-in form carries the password) when the
// transfer ends, whatever its outcome.

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/free_port.hpp"
#include "support/freed_watch.hpp"
#include "support/run.hpp"

namespace qm::platform {
namespace {

constexpr std::string_view kForm = "email=a%40example.com&password=pw-Secret-4711-do-not-keep";

TEST(RequestWipe, TheBodyIsWipedWhenTheTransferEnds) {
  test::Runtime rt{2};
  const std::uint16_t closed = test::free_loopback_port();  // nothing listens there
  test::freed_watch::watch(kForm);
  {
    auto http = build_http_client(HttpClientOptions{.timeout = std::chrono::milliseconds(5000),
                                                    .environment = [](const char*) { return std::optional<std::string>(); },
                                                    .roots_pem = std::nullopt});
    ASSERT_TRUE(http);
    HttpRequest request{HttpMethod::Post, "http://127.0.0.1:" + std::to_string(closed) + "/auth/login", {},
                        std::vector<std::uint8_t>(kForm.begin(), kForm.end())};
    const auto outcome = rt.run((*http)->request(std::move(request)));
    EXPECT_FALSE(outcome.has_value());
  }  // the client's own thread has ended: every transfer is gone
  EXPECT_EQ(test::freed_watch::stop(), 0u);
}

}  // namespace
}  // namespace qm::platform
