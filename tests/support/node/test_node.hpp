#pragma once
// A VLESS node for tests, on 127.0.0.1: a TLS 1.3 or REALITY front, then the VLESS server (or
// another application handler), one thread per connection. Stopped when destroyed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/node/fronts.hpp"
#include "support/node/node_stream.hpp"
#include "support/node/reality_front.hpp"
#include "support/node/vless_server.hpp"

namespace qm::test::node {

enum class Front { Tls, Reality };

struct TestNodeOptions {
  Front front = Front::Tls;
  // Tls: the identity.
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
  // Both fronts: the ALPN names agreed to, first choice first (none when empty).
  std::vector<std::string> alpn;
  // Reality: the node's X25519 private key, the short ids accepted (hexadecimal texts of at
  // most 16 digits; the empty text is the all-zero id), the port on 127.0.0.1 of the "dest"
  // server that gets every connection that does not authenticate (0: such connections are
  // closed), and how far the client's clock may be off.
  std::array<std::uint8_t, 32> reality_private_key{};
  std::vector<std::string> short_ids = {""};
  std::uint16_t dest_port = 0;
  std::chrono::seconds max_time_skew{120};
  // The VLESS user.
  std::string uuid;
  Misbehave misbehave = Misbehave::None;
  // Runs instead of serve_vless when set.
  AppHandler handler;
  // 0: any free port.
  std::uint16_t port = 0;
};

class TestNode {
 public:
  // Listening when it returns; null (with a line on standard error) for options it cannot
  // use or a port it cannot bind.
  static std::unique_ptr<TestNode> start(TestNodeOptions options);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far, and of those the ones the REALITY front passed to "dest".
  std::size_t connections() const { return connections_.load(); }
  std::size_t fallbacks() const { return front_->fallbacks(); }
  // Tunnels whose node-to-client direction went direct (Misbehave::VisionDirect).
  std::size_t direct_switches() const { return direct_switches_.load(); }

 private:
  TestNode() = default;
  void accept_loop();

  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::unique_ptr<NodeFront> front_;
  AppHandler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> direct_switches_{0};
  SocketRegistry registry_;
  std::thread acceptor_;
  std::list<std::unique_ptr<Worker>> workers_;  // the accepting thread's own
};

}  // namespace qm::test::node
