#include "support/engine_driver.hpp"

#include <array>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/overloaded.hpp"

namespace qm::test {
namespace {

// Indexed by the numeric value of the state, so the order must follow the enumerators: value 4
// prints as "Connected".
constexpr std::string_view kStateNames[] = {"NotConfigured", "SignedIn",  "Ready",
                                            "Connecting",    "Connected", "Failed"};

// Without a node the line ends after the state, and the manual/auto word goes with it.
std::string describe_status(const EngineStatus& s) {
  std::string out = fmt::format("Status {}", kStateNames[static_cast<int>(s.state)]);
  if (s.node) out += fmt::format(" {} {}", *s.node, s.manual ? "manual" : "auto");
  return out;
}

// Two of three nodes measured give "SpeedReport 2/3 [a, b]"; a finished run that picked one gives
// "SpeedReport 3/3 finished [a, b, c] pick=a". Names keep the order of the report's results.
std::string describe_report(const SpeedReport& r) {
  std::vector<std::string> lines;
  for (const auto& result : r.results) lines.push_back(result.name);
  return fmt::format("SpeedReport {}/{}{}{} [{}]{}", r.done, r.total, r.finished ? " finished" : "",
                     r.cancelled ? " cancelled" : "", fmt::join(lines, ", "),
                     r.pick ? " pick=" + r.pick->name : std::string());
}

// The longest a test waits for an event that should come; reached only when it never does.
constexpr auto kGiveUp = std::chrono::seconds(20);

}  // namespace

// until compares these strings for exact equality, so changing a format here changes what tests
// have to wait for. There is no catch-all lambda: a new kind of event does not compile until it
// gets its own line. The lambdas that return literals name std::string because std::visit needs
// one return type from all of them.
std::string describe(const Event& event) {
  return std::visit(
      Overloaded{
          [](const Event::SignedIn&) -> std::string { return "SignedIn"; },
          [](const Event::SignInFailed& e) {
            return fmt::format("SignInFailed {} {}", static_cast<int>(e.error.kind), e.error.message);
          },
          [](const Event::SubscriptionLinkReady& e) { return "SubscriptionLinkReady " + e.url; },
          [](const Event::SubscriptionLinkMissing&) -> std::string { return "SubscriptionLinkMissing"; },
          [](const Event::SubscriptionUpdated& e) {
            std::vector<std::string> names;
            for (const auto& n : e.doc.nodes) names.push_back(n.name);
            return fmt::format("SubscriptionUpdated [{}]", fmt::join(names, ", "));
          },
          [](const Event::NodeList& e) {
            std::vector<std::string> names;
            for (const auto& n : e.nodes) names.push_back(n.name);
            return fmt::format("NodeList [{}]", fmt::join(names, ", "));
          },
          [](const Event::EngineStopped&) -> std::string { return "EngineStopped"; },
          [](const Event::SubscriptionFailed& e) {
            return fmt::format("SubscriptionFailed {}", text_of(e.kind).pick(Language::English));
          },
          [](const Event::AutoUpdateStopped&) -> std::string { return "AutoUpdateStopped"; },
          [](const Event::SpeedTestPrompt& e) { return "SpeedTestPrompt " + e.text; },
          [](const Event::SpeedReport& e) { return describe_report(e.report); },
          [](const Event::Status& e) { return describe_status(e.status); },
          [](const Event::ConnectFailed& e) {
            return fmt::format("ConnectFailed {}", text_of(e.kind).pick(Language::English));
          },
          [](const Event::Notice& e) { return "Notice " + e.text; },
      },
      event.value);
}

// The io_context is never run; it only backs the synchronous socket, which closes on return.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Nothing is returned when the connect fails, when the proxy picks a method other than "no
// authentication", or when an answer is cut short or does not start with version 5.
std::optional<std::uint8_t> socks5_connect(std::uint16_t proxy_port, const std::string& host,
                                           std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), proxy_port}, ec);
  if (ec) return std::nullopt;
  const std::uint8_t greeting[] = {5, 1, 0};
  asio::write(socket, asio::buffer(greeting), ec);
  std::array<std::uint8_t, 2> method{};
  asio::read(socket, asio::buffer(method), ec);
  if (ec || method[0] != 5 || method[1] != 0) return std::nullopt;
  std::vector<std::uint8_t> request = {5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  asio::write(socket, asio::buffer(request), ec);
  // Version and reply code are enough here; the bound address after them stays unread.
  std::array<std::uint8_t, 2> reply{};
  asio::read(socket, asio::buffer(reply), ec);
  if (ec || reply[0] != 5) return std::nullopt;
  return reply[1];
}

// The condition runs on the calling thread, at least once, and the deadline is looked at only
// between calls.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

EngineDriver::EngineDriver(Runtime& runtime, const FakePorts& ports, EngineSettings settings,
                           qm::Runtime* engine_runtime)
    : EngineDriver(runtime, ports.services(), std::move(settings), engine_runtime) {}

// Events are read on the test's runtime even when another one hosts the engine. That runtime is
// kept by reference and must outlive the driver, whose destructor may still read through it.
EngineDriver::EngineDriver(Runtime& runtime, Services services, EngineSettings settings,
                           qm::Runtime* engine_runtime)
    : runtime_(runtime),
      strand_(asio::make_strand(runtime.executor())),
      handle_(engine_runtime ? EngineHandle::spawn(*engine_runtime, std::move(services), std::move(settings))
                             : EngineHandle::spawn(runtime.executor(), std::move(services), std::move(settings))) {}

EngineDriver::~EngineDriver() {
  if (!stopped_) shut_down();
}

// The flag is set first, so the destructor does not repeat the shutdown however this call ends.
std::vector<std::string> EngineDriver::shut_down() {
  stopped_ = true;
  if (!send(Command::Shutdown{})) return {};  // the engine has ended already
  return until("EngineStopped");
}

bool EngineDriver::send(Command command) {
  return handle_.command_tx.try_send(std::move(command)).has_value();
}

std::vector<std::string> EngineDriver::until(std::string_view last) {
  return read_until([last](const std::string& seen) { return seen == last; }, last);
}

std::vector<std::string> EngineDriver::read_until(const std::function<bool(const std::string&)>& done,
                                                  std::string_view wanted) {
  using namespace asio::experimental::awaitable_operators;
  auto& rx = handle_.event_rx;
  // On a strand, so that the read and the give-up timer it races never complete and cancel
  // each other from two threads at once.
  auto body = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Armed once, before the loop: the 20 seconds cover the whole call, and a stream of events
    // that do not match cannot extend them.
    asio::steady_timer give_up(co_await asio::this_coro::executor, kGiveUp);
    for (;;) {
      // The side that finishes first cancels the other; index 0 is the channel, index 1 the timer.
      auto next = co_await (rx.recv() ||
                            give_up.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (next.index() == 1) {
        // ADD_FAILURE records the failure without leaving the function, so the caller still gets
        // the events seen so far.
        ADD_FAILURE() << "no event \"" << wanted << "\"; saw: " << fmt::format("{}", fmt::join(seen, " | "));
        co_return seen;
      }
      auto& got = std::get<0>(next);
      if (!got) {
        ADD_FAILURE() << "event channel: " << (got.error().kind == RecvError::Kind::Closed ? "closed" : "lagged");
        co_return seen;
      }
      seen.push_back(describe(*got));
      if (done(seen.back())) co_return seen;
    }
  };
  // The coroutine uses this frame's variables by reference, which holds because run returns only
  // with its finished result.
  return runtime_.run(asio::co_spawn(strand_, body(), asio::use_awaitable));
}

std::vector<std::string> EngineDriver::settle() {
  // Nothing else publishes the prompt, so it marks where the earlier commands' events end.
  // A full channel takes the marker once the engine has drained a slot.
  EXPECT_TRUE(eventually([&] { return send(Command::RequestSpeedTest{}); }));
  auto seen = read_until([](const std::string& e) { return e.starts_with("SpeedTestPrompt "); },
                         "SpeedTestPrompt");
  // The marker is not the caller's event: "NodeList [a]" followed by the prompt comes back as just
  // "NodeList [a]".
  if (!seen.empty()) seen.pop_back();
  return seen;
}

}  // namespace qm::test
