/*
 * Plays the panel's website for a client under test, over https on 127.0.0.1. The client logs in
 * for a session cookie, trades the cookie for the subscription path, then fetches the document
 * there; answer serves all three steps from the server's callback. A test can swap the document
 * between fetches, with mutex_ guarding it.
 */
#include "support/fake_panel.hpp"

#include <nlohmann/json.hpp>

namespace qm::test {

namespace {

constexpr const char* kSessionCookie = "panel_session=s3ss10n";

}  // namespace

std::string subscription_document(const std::vector<PanelNode>& nodes) {
  // Starts as an array so that no nodes gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const PanelNode& n : nodes) {
    nlohmann::json user{{"id", n.uuid}, {"encryption", "none"}};
    if (!n.flow.empty()) user["flow"] = n.flow;
    nlohmann::json stream{{"network", "tcp"}, {"security", n.security}};
    if (n.security == "reality") {
      stream["realitySettings"] = {{"publicKey", n.public_key},
                                   {"shortId", n.short_id},
                                   {"serverName", n.server_name},
                                   {"fingerprint", "chrome"}};
    } else {
      stream["tlsSettings"] = {{"serverName", n.server_name}};
    }
    // The extra braces make vnext and users arrays with a single object each.
    list.push_back({{"name", n.name},
                    {"outbound",
                     {{"protocol", "vless"},
                      {"settings", {{"vnext", {{{"address", "127.0.0.1"}, {"port", n.port}, {"users", {user}}}}}}},
                      {"streamSettings", stream}}}});
  }
  return nlohmann::json{{"version", 1}, {"nodes", list}}.dump();
}

// Serves an empty node list until set_document is called. The handler keeps this, so the panel
// must stay at its address.
FakePanel::FakePanel(const TestIdentity& identity)
    : document_(subscription_document({})),
      server_([this](const ReceivedRequest& request) { return answer(request); }, &identity) {}

std::string FakePanel::site() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

void FakePanel::set_document(std::string document) {
  std::lock_guard lock(mutex_);
  document_ = std::move(document);
}

TestReply FakePanel::answer(const ReceivedRequest& request) {
  // A nonzero status overrides every route, the login included.
  if (const std::uint16_t status = fail_status_) return TestReply::with(status, {}, "<html>server error</html>");
  if (request.method == "POST" && request.target == "/auth/login") {
    // The form's values in the order the client sends them, each percent-encoded.
    if (request.body == "email=user%40example.test&password=correct%20horse") {
      return TestReply::with(200, {{"HX-Redirect", "/user"}, {"Set-Cookie", std::string(kSessionCookie) + "; Path=/"}});
    }
    // Refused credentials still answer 200, so the client has to read the body to notice.
    return TestReply::with(200, {{"Content-Type", "application/json"}}, R"({"ret":0,"msg":"wrong e-mail or password"})");
  }
  if (request.method == "GET" && request.target == "/user/subscription-url") {
    const auto cookie = request.header("cookie");
    if (!cookie || cookie->find(kSessionCookie) == std::string::npos) return TestReply::with(401);
    return TestReply::with(200, {{"Content-Type", "application/json"}},
                           std::string(R"({"sub_url":"/sub/)") + kToken + R"("})");
  }
  if (request.method == "GET" && request.target == std::string("/sub/") + kToken) {
    // Counted before the hang check, so a fetch left without an answer counts too.
    ++fetches_;
    if (hang_) return TestReply::silent();
    std::lock_guard lock(mutex_);
    return TestReply::with(200, {{"Content-Type", "application/json"}, {"subscription-userinfo", kUsage}}, document_);
  }
  // Reached only with a different token, since the exact path was handled above.
  if (request.target.starts_with("/sub/")) {
    return TestReply::with(403, {{"Content-Type", "application/json"}}, R"({"error":"token_invalid"})");
  }
  return TestReply::with(404);
}

}  // namespace qm::test
