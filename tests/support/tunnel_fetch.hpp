#pragma once
// An HTTP/1.1 GET through a tunnel stream to the local origin, read to the end, as the
// connector tests send it; and the bodies they serve.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ports/ports.hpp"
#include "support/env_override.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

// n bytes of a fixed pseudo-random pattern.
inline std::string patterned_body(std::size_t n) {
  std::string body(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : body) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

// Through a connected tunnel: the request (then a flush, which XHTTP's packets need), and
// everything until the end of the stream. Empty when the request could not be written.
inline Task<std::string> get_through(TunnelStream& stream, std::string path) {
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  auto w = co_await stream.write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!w || !co_await stream.flush()) co_return std::string();
  std::string out;
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return out;
}

// What follows the response head; empty without one.
inline std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// What the connector tests stand on: a folder whose test authority the client trusts
// (SSL_CERT_FILE, no SSL_CERT_DIR), and a local HTTP origin that answers "/big" with `big`
// (3 MiB) and any other path with "page <path>".
struct TrustedOrigin {
  TrustedOrigin()
      : pki(dir.path()),
        roots("SSL_CERT_FILE", pki.ca_cert().c_str()),
        no_dir("SSL_CERT_DIR", nullptr),
        big(patterned_body(3u << 20)),
        origin([this](const ReceivedRequest& r) {
          if (r.target == "/big") return TestReply::with(200, {}, big);
          return TestReply::with(200, {}, "page " + r.target);
        }) {}

  TempFolder dir;
  TestPki pki;
  EnvOverride roots;
  EnvOverride no_dir;
  std::string big;
  HttpTestServer origin;
};

}  // namespace qm::test
