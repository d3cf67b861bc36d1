#pragma once
// A TCP server on 127.0.0.1 with a free port, on a thread of its own, for tests that need a
// peer behind the proxy. Each accepted client is handed to the session coroutine; the server
// and every session still running end when the object is destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"

namespace qm::test {

class LoopbackServer {
 public:
  using Session = std::function<Task<void>(asio::ip::tcp::socket)>;
  explicit LoopbackServer(Session session);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Everything the peer sends until it ends its sending (or the stream fails).
Task<std::string> read_to_end(asio::ip::tcp::socket& socket);
// Writes all of the text; a failure is ignored (the test sees it from the other side).
Task<void> write_text(asio::ip::tcp::socket& socket, std::string_view text);

// Echoes every byte until the client ends its sending, then ends its own.
Task<void> echo_session(asio::ip::tcp::socket socket);

// A destination that speaks first, but only when told: each accepted client is counted, and
// its greeting "220 ready\r\n" waits until release(); it then echoes what it reads behind
// "250 " once the client ends its sending.
class HeldGreeting {
 public:
  HeldGreeting();
  std::uint16_t port() const { return server_.port(); }
  bool accepted() const { return accepted_.load(); }
  void release() { released_.store(true); }

 private:
  std::atomic<bool> accepted_{false};
  std::atomic<bool> released_{false};
  LoopbackServer server_;
};

// Through a tunnel to a HeldGreeting: wait_readable() is started before anything is written,
// and must send the request header alone (the destination accepts) and then not complete
// while the destination is silent, however long that lasts. Once the greeting is released
// it completes, and the read behind it gets the greeting; then, with `then_echo`, "QUIT\r\n"
// goes out, the sending ends and the echo is read to the end. Returns what was read in all,
// or what went wrong.
Task<std::string> greeting_after_idle_wait(TunnelStream& stream, HeldGreeting& destination, bool then_echo = true);

// A minimal HTTP origin: reads one request head, keeps its raw bytes, answers 200 with the
// body "hello" and closes.
class HttpOrigin {
 public:
  HttpOrigin();
  std::uint16_t port() const { return server_.port(); }
  // The raw heads received so far, in arrival order.
  std::vector<std::string> heads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  LoopbackServer server_;
};

}  // namespace qm::test
