// The sign-in form's password leaves no copy behind in freed memory.

#include <gtest/gtest.h>

#include "core/engine/account.hpp"
#include "core/model/secret.hpp"
#include "support/freed_watch.hpp"
#include "support/run.hpp"

namespace qm {
namespace {

constexpr std::string_view kPassword = "pw-Secret-4711-do-not-keep";

// Sees the request and wipes its body, as the real client does when the transfer ends.
class WipingHttp final : public HttpClient {
 public:
  Task<std::expected<HttpResponse, HttpError>> request(HttpRequest request) override {
    if (request.body) {
      const std::string_view body(reinterpret_cast<const char*>(request.body->data()), request.body->size());
      saw_password = body.find(kPassword) != std::string_view::npos;
      wipe_secret(*request.body);
    }
    co_return std::unexpected(HttpError::request("refused"));
  }
  bool saw_password = false;
};

TEST(SecretWipe, TheSignInFormLeavesNoCopyOfThePassword) {
  test::Runtime rt;
  WipingHttp http;
  Command::SignIn command;
  command.site = "https://panel.example";
  command.email = "user@example.com";
  command.password = std::string(kPassword);
  test::freed_watch::watch(kPassword);
  const auto outcome = rt.run(sign_in_request(http, command));
  EXPECT_EQ(test::freed_watch::stop(), 0u);
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(http.saw_password);
}

}  // namespace
}  // namespace qm
