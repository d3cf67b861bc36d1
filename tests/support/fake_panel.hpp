#pragma once
// A stand-in for the subscription service's web panel, over HTTPS on 127.0.0.1 with a
// certificate from the test authority: "/auth/login" (form e-mail and password; a session
// cookie on success, the panel's JSON rejection otherwise), "/user/subscription-url" (for
// a signed-in session) and "/sub/<token>" (the subscription document with a
// subscription-userinfo header). POSIX only.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

// One node entry of a subscription document.
struct PanelNode {
  std::string name;
  std::uint16_t port = 0;
  std::string uuid;
  std::string security = "tls";  // "tls" or "reality"
  std::string flow = "xtls-rprx-vision";
  std::string server_name = "localhost";
  std::string public_key;  // reality
  std::string short_id;    // reality
};

// The document: version 1 and the nodes, in the panel's format.
std::string subscription_document(const std::vector<PanelNode>& nodes);

class FakePanel {
 public:
  static constexpr const char* kEmail = "user@example.test";
  static constexpr const char* kPassword = "correct horse";
  static constexpr const char* kToken = "Tok3n42";
  static constexpr const char* kUsage = "upload=1; download=2; total=3; expire=4";

  explicit FakePanel(const TestIdentity& identity);

  // "https://127.0.0.1:<port>"
  std::string site() const;
  std::uint16_t port() const { return server_.port(); }
  void set_document(std::string document);
  // Every request answered with this status and a body that is not JSON (0: normal answers).
  void fail_with(std::uint16_t status) { fail_status_ = status; }
  // Subscription requests are read and never answered.
  void hang_subscription(bool hang) { hang_ = hang; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  // How many subscription documents were served.
  int fetches() const { return fetches_; }

 private:
  TestReply answer(const ReceivedRequest& request);

  mutable std::mutex mutex_;
  std::string document_;
  std::atomic<std::uint16_t> fail_status_{0};
  std::atomic<int> fetches_{0};
  std::atomic<bool> hang_{false};
  HttpTestServer server_;
};

}  // namespace qm::test
