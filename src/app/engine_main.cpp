// quillmarten-engine: the engine with its real ports and no window. Commands arrive as JSON
// lines on standard input, every event leaves as one JSON line on standard output, and the
// program ends after the engine has reported that it stopped. The end of the input counts
// as a shutdown request. The line format is in engine_lines.hpp and the README.
//
// Built a second time for the end-to-end tests with QM_ENGINE_TEST_HOOKS, which adds two
// options that the product program does not have at all (not merely off): the panel's
// test authority and a local speed-test server. Keeping them out of the product's binary,
// rather than behind an environment variable, means no setting of a user's environment
// can make the product trust another authority.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/core.h>

#include "app/data_folder.hpp"
#include "app/engine_lines.hpp"
#include "app/wiring.hpp"
#include "core/model/language.hpp"
#include "core/model/utf8.hpp"
#include "core/run/runtime.hpp"
#include "platform/standard_input.hpp"

#ifdef QM_ENGINE_TEST_HOOKS
#include <charconv>
#include <fstream>
#include <iterator>
#endif

namespace {

// Far longer than a stopped reader takes to notice (at most one look at an empty pipe).
constexpr std::chrono::milliseconds kReaderStopLimit{1000};

// Writes each event as it comes; resolves `stopped` with true after EngineStopped, with
// false when the channel closed without it (the engine task ended abnormally).
qm::Task<void> pump_events(qm::BroadcastReceiver<qm::Event> events, std::promise<bool>& stopped) {
  bool orderly = false;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == qm::RecvError::Kind::Lagged) {
        fmt::print(stderr, "quillmarten-engine: {} events were missed\n", event.error().missed);
        continue;
      }
      break;
    }
    const std::string line = qm::app::event_line(*event);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (std::holds_alternative<qm::Event::EngineStopped>(event->value)) {
      orderly = true;
      break;
    }
  }
  stopped.set_value(orderly);
}

void skip_line(std::string_view why) { fmt::print(stderr, "quillmarten-engine: line skipped: {}\n", why); }

void send_line(std::string_view line, qm::CommandSender& commands) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (qm::is_blank(line)) return;
  auto command = qm::app::parse_command_line(line);
  if (!command) {
    skip_line(command.error());
    return;
  }
  if (auto sent = commands.try_send(std::move(*command)); !sent) {
    skip_line(sent.error() == qm::SendError::Full ? "64 commands are already waiting" : "the engine has stopped");
  }
}

// Reads command lines until the input ends or the reading is stopped. Dropping the last
// sender on the way out is the engine's shutdown signal: nothing can be lost to a full queue.
void read_commands(qm::platform::StandardInput& input, qm::CommandSender commands) {
  qm::app::LineCutter lines;
  const auto on_line = [&](std::string_view line) { send_line(line, commands); };
  const auto on_too_long = [] {
    skip_line(fmt::format("longer than {} bytes; the rest of it is not read", qm::app::kMaxCommandLine));
  };
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto got = input.read(buffer);
    if (!got) {
      fmt::print(stderr, "quillmarten-engine: standard input cannot be read: {}\n", got.error().describe());
      break;
    }
    if (*got == 0) break;
    lines.feed(std::string_view(buffer.data(), *got), on_line, on_too_long);
  }
  lines.finish(on_line);
}

#ifdef QM_ENGINE_TEST_HOOKS
int usage() {
  fmt::print(stderr,
             "usage: quillmarten-engine-test [--panel-roots CA.pem] [--speed-test-server HOST:PORT]\n");
  return 2;
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef SIGPIPE
  // A reader that goes away must not end the engine before it has put the system proxy
  // back: the lost lines are simply not written.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  qm::set_language(qm::app::startup_language(qm::app::language_file_path()));

  qm::app::WiringOptions options;
#ifdef QM_ENGINE_TEST_HOOKS
  // A test run never downloads from the public default: without a server of the test's
  // own the speed test dials a loopback port where nothing listens.
  options.speed_test_server.host = "127.0.0.1";
  options.speed_test_server.port = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--panel-roots") {
      std::ifstream file{std::string(value), std::ios::binary};
      if (!file) {
        fmt::print(stderr, "Error: cannot read {}\n", value);
        return 1;
      }
      options.panel_roots_pem.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (arg == "--speed-test-server") {
      const auto colon = value.rfind(':');
      std::uint16_t port = 0;
      if (colon == std::string_view::npos ||
          std::from_chars(value.data() + colon + 1, value.data() + value.size(), port).ec != std::errc{}) {
        return usage();
      }
      options.speed_test_server.host = std::string(value.substr(0, colon));
      options.speed_test_server.port = port;
    } else {
      return usage();
    }
  }
#else
  if (argc > 1) {
    fmt::print(stderr, "usage: quillmarten-engine (commands as JSON lines on standard input)\n");
    return 2;
  }
#endif

  auto input = qm::platform::StandardInput::open();
  if (!input) {
    fmt::print(stderr, "Error: standard input cannot be read: {}\n", input.error().describe());
    return 1;
  }

  auto runtime = std::make_unique<qm::Runtime>();
  auto started = qm::app::start_engine(*runtime, std::move(options));
  if (!started) {
    fmt::print(stderr, "Error: the panel's HTTP client cannot be built; no engine runs\n");
    return 1;
  }
  qm::EngineHandle& handle = started->handle;

  // Only the engine's own senders keep the event stream open, so a failed engine task
  // closes it and the program ends instead of waiting for an event that cannot come.
  { auto unused = std::move(handle.event_tx); }
  std::promise<bool> stopped;
  std::future<bool> done = stopped.get_future();
  asio::co_spawn(runtime->executor(0), pump_events(std::move(handle.event_rx), stopped), asio::detached);

  // The reader hands its commands to the run time, so it must end before the run time does.
  std::promise<void> reader_done;
  std::future<void> reader_ended = reader_done.get_future();
  std::thread reader([&input, commands = std::move(handle.command_tx), done = std::move(reader_done)]() mutable {
    read_commands(**input, std::move(commands));
    done.set_value();
  });

  const int status = done.get() ? 0 : 1;
  std::fflush(stdout);
  // The engine has stopped; the input may still be open (a shutdown command before its end).
  (*input)->stop();
  // The engine has stopped, but a task of its may still be finishing an operation; when
  // something still holds a port object at the limit, the engine's work is done anyway. So
  // it is when the reader cannot be stopped (the two reads on Windows that StandardInput
  // cannot end): the process then ends as it is, leaving the run time standing under the
  // reader.
  // (_Exit rather than quick_exit, which the Windows C run time lacks; nothing is registered
  // with at_quick_exit, so the two do the same.)
  if (reader_ended.wait_for(kReaderStopLimit) != std::future_status::ready ||
      !qm::app::wait_for_ports_released(started->ports, qm::app::kPortsReleaseLimit)) {
    std::_Exit(status);
  }
  reader.join();
  runtime.reset();
  return status;
}
