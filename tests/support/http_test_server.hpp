#pragma once
// Local peers for HTTP client tests, each on 127.0.0.1 with a free port and a thread of
// its own, stopped when destroyed:
//  - HttpTestServer: an HTTP/1.1 origin, plain or TLS, answering through a handler and
//    recording every request exactly as it arrived (headers in order, body);
//  - TestProxy: a forward proxy that tunnels CONNECT to loopback targets only and
//    answers plain absolute-form requests itself, recording each request line.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.hpp"

namespace qm::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  // The first value whose name matches ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct TestReply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  std::string raw;    // when set: these bytes are sent instead, then the connection closes
  bool hang = false;  // read the request and never answer

  static TestReply with(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = {}) {
    TestReply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    return reply;
  }
  static TestReply silent() {
    TestReply reply;
    reply.hang = true;
    return reply;
  }
  static TestReply bytes(std::string raw) {
    TestReply reply;
    reply.raw = std::move(raw);
    return reply;
  }
};

class HttpTestServer {
 public:
  using Handler = std::function<TestReply(const ReceivedRequest&)>;
  // With `tls`, the server speaks TLS with that certificate and key.
  explicit HttpTestServer(Handler handler, const TestIdentity* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> request_lines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::test
