#pragma once
// PlatformHttpClient: the HttpClient port on libcurl, for the panel's sign-in, link query
// and subscription fetch. One object serves the whole process: one cookie jar in memory,
// a limit on every whole request, redirects followed, proxies from the environment only
// and server certificates checked against a list of public roots built into the program.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/ports.hpp"
#include "platform/http_rules.hpp"

namespace qm::platform {

inline constexpr std::chrono::milliseconds kHttpRequestLimit{10000};
inline constexpr long kHttpMaxRedirects = 10;
// The largest response body kept, after any content decoding. A subscription of 10,000
// nodes is about 4 MB and the panel's other answers are small: 16 MiB leaves four times
// that room, while a server (or a compressed body that inflates) cannot make the program
// hold more.
inline constexpr std::size_t kHttpMaxBody = std::size_t{16} << 20;

struct HttpClientOptions {
  // From sending the request to the last byte of the body, redirects included.
  std::chrono::milliseconds timeout = kHttpRequestLimit;
  // Where the proxy variables are read, once, when the client is built.
  EnvironmentLookup environment = process_environment;
  // PEM certificates trusted instead of the built-in roots (tests bring their own).
  std::optional<std::string> roots_pem;
  // A longer body ends the request with HttpError::Other.
  std::size_t max_body = kHttpMaxBody;
};

class PlatformHttpClient final : public HttpClient {
 public:
  struct Driver;
  explicit PlatformHttpClient(std::shared_ptr<Driver> driver);
  ~PlatformHttpClient() override;
  PlatformHttpClient(const PlatformHttpClient&) = delete;
  PlatformHttpClient& operator=(const PlatformHttpClient&) = delete;

  // Safe from any thread; never blocks the caller's thread. Cancelling the awaiting
  // operation (a time limit raced against it) abandons the transfer at once.
  Task<std::expected<HttpResponse, HttpError>> request(HttpRequest request) override;

 private:
  std::shared_ptr<Driver> driver_;
};

// HttpError::Request with libcurl's description when the client cannot be made.
std::expected<std::shared_ptr<PlatformHttpClient>, HttpError> build_http_client(HttpClientOptions options = {});

// The public root authorities built into the program, as PEM.
std::string_view builtin_root_certificates();

}  // namespace qm::platform
