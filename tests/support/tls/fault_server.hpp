#pragma once
// A scripted TLS 1.3 server for what real servers will not do: it accepts one connection on
// 127.0.0.1, then a script writes raw bytes, or completes a real handshake with libssl and
// then seals records of its own choosing under the server's application keys (taken from
// libssl's key log), so truncations, oversized records, odd content types, alerts, split
// post-handshake messages and KeyUpdates can be sent on purpose.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tls/record.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

class FaultConnection {
 public:
  explicit FaultConnection(int fd) : fd_(fd) {}
  ~FaultConnection();
  FaultConnection(const FaultConnection&) = delete;
  FaultConnection& operator=(const FaultConnection&) = delete;

  // ---- Raw ----
  void send(std::span<const std::uint8_t> bytes);
  // One whole record as it arrives (header and body); empty at end of stream.
  std::vector<std::uint8_t> read_raw_record();
  // Closes the socket (the peer sees end of stream).
  void close();

  // ---- After a real handshake ----
  // Completes a TLS 1.3 handshake as server (no session tickets); false on failure.
  bool accept_tls(const TestIdentity& identity, const char* ciphersuite = "TLS_AES_128_GCM_SHA256");
  // Seals content of the inner type as one record under the server's write keys.
  void send_sealed(std::uint8_t inner_type, std::span<const std::uint8_t> content);
  // The sealed record (one, so content of at most 16384 bytes), not sent, with that many
  // zero bytes of padding after the inner type.
  std::vector<std::uint8_t> seal(std::uint8_t inner_type, std::span<const std::uint8_t> content,
                                 std::size_t padding = 0);
  // Moves the server's write keys to the next generation (after sending a KeyUpdate).
  void update_write_keys();
  // Application data from the client through libssl (which also takes the client's
  // KeyUpdates); empty at end of stream or on error.
  std::string tls_read();
  // Application data to the client through libssl; false on failure.
  bool tls_write(std::span<const std::uint8_t> bytes);

 private:
  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*
  void* ctx_ = nullptr;  // SSL_CTX*
  std::optional<tls::TrafficSecret> write_secret_;
  std::optional<tls::RecordCipher> write_cipher_;
};

class FaultServer {
 public:
  using Script = std::function<void(FaultConnection&)>;
  // Listens at once; serves one connection with the script on a thread of its own.
  explicit FaultServer(Script script);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qm::test
