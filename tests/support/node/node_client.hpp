#pragma once
// A blocking libssl client for the node's own tests: connects to 127.0.0.1, handshakes
// TLS 1.3 (any certificate), and reads and writes plain bytes. What it offers is set here,
// never taken from the machine's OpenSSL configuration.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::test::node {

class TestTlsClient {
 public:
  struct Options {
    std::vector<std::string> alpn;
    std::string ciphersuites;  // OpenSSL's TLS 1.3 suite list; empty: all three
    std::string ca_file;       // verify the server against it (name "localhost"); empty: no check
    // The groups in order; libssl sends a key share for the first one only.
    std::string groups = "X25519";
  };
  // Connected and handshaken, or null.
  static std::unique_ptr<TestTlsClient> connect(std::uint16_t port, const Options& options);
  static std::unique_ptr<TestTlsClient> connect(std::uint16_t port,
                                                const std::vector<std::string>& alpn = {}) {
    Options options;
    options.alpn = alpn;
    return connect(port, options);
  }
  ~TestTlsClient();
  TestTlsClient(const TestTlsClient&) = delete;
  TestTlsClient& operator=(const TestTlsClient&) = delete;

  bool write(const std::vector<std::uint8_t>& bytes);
  // One read's worth (at most one record); empty at end of stream or on error.
  std::vector<std::uint8_t> read_some();
  // Everything until the node ends its sending.
  std::vector<std::uint8_t> read_to_end();
  void shutdown_write();
  // Sends a KeyUpdate that asks the server for one too.
  bool key_update();
  std::string alpn() const;
  // The suite agreed, as OpenSSL names it.
  std::string cipher() const;
  // The key exchange group agreed, as OpenSSL names it ("X25519").
  std::string group() const;

 private:
  TestTlsClient() = default;
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
};

}  // namespace qm::test::node
