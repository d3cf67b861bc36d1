#pragma once
// Drives an engine through its handle from a test thread: sends commands the way the app
// does (try-send only) and reads its events as short readable lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/handle.hpp"
#include "support/fake_ports.hpp"
#include "support/free_port.hpp"
#include "support/run.hpp"

namespace qm::test {

// "Status Connected n1 manual", "Notice Connected: n1", "NodeList [a, b]", ...
std::string describe(const Event& event);

// Whether something accepts TCP connections on 127.0.0.1 at that port.
bool accepts_connections(std::uint16_t port);
// A SOCKS5 CONNECT to host:port through a local proxy: the reply code (0 is success), or
// nothing when the proxy did not answer.
std::optional<std::uint8_t> socks5_connect(std::uint16_t proxy_port, const std::string& host,
                                           std::uint16_t port);

// Polls until the condition holds, for states with no event to wait on; false when it never
// does (the test then fails instead of hanging).
bool eventually(const std::function<bool()>& condition);

class EngineDriver {
 public:
  // The test's runtime reads the events; the engine runs there too unless `engine_runtime`
  // is given, which then hosts the engine, its proxy's clients and its speed tests.
  EngineDriver(Runtime& runtime, const FakePorts& ports, EngineSettings settings = {},
               qm::Runtime* engine_runtime = nullptr);
  // With port objects of the test's own choosing (real adapters among the fakes).
  EngineDriver(Runtime& runtime, Services services, EngineSettings settings = {},
               qm::Runtime* engine_runtime = nullptr);
  // Shuts a still-running engine down and waits for it to say so.
  ~EngineDriver();

  // Sends without waiting; false when the channel refused the command.
  bool send(Command command);

  // Every event up to and including the first one described as `last`. Gives up (failing
  // the test) only when nothing matching comes at all, so that a broken engine does not
  // hang the test run.
  std::vector<std::string> until(std::string_view last);
  // The events the engine published in handling everything sent so far.
  std::vector<std::string> settle();

  // Sends the shutdown and waits for the engine's last event.
  std::vector<std::string> shut_down();

  EngineHandle& handle() { return handle_; }

 private:
  std::vector<std::string> read_until(const std::function<bool(const std::string&)>& done,
                                      std::string_view wanted);

  Runtime& runtime_;
  asio::any_io_executor strand_;  // where the events are read
  EngineHandle handle_;
  bool stopped_ = false;
};

}  // namespace qm::test
