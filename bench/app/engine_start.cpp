// The headless engine program as a user's script meets it, each figure beside a baseline
// taken in the same run:
//   start_true_ms        spawning `true` and waiting for it (the cost of any process)
//   start_status_ms      spawning the engine until its first line, the NotConfigured status
//   start_connected_ms   with a subscription token already stored: spawn, paste the link,
//                        connect by name, until the Connected status (panel and node local)
//   rss_idle_kib         the engine's resident memory, connected with no client
//   rss_tunnels_kib      the same with 1,000 SOCKS5 tunnels open through the local proxy
// Medians over the runs; ratios against start_true_ms and rss_idle_kib.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/sysproxy.hpp"
#include "proc_status.hpp"
#include "support/engine_process.hpp"
#include "support/fake_panel.hpp"
#include "support/free_port.hpp"
#include "support/loopback_server.hpp"
#include "support/node/test_node.hpp"
#include "support/peers.hpp"
#include "support/socks_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace qm::test;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;
constexpr int kTunnels = 1000;
constexpr const char* kUuid = "6f9c2a3e-4b1d-4c8e-9a7f-1e2d3c4b5a69";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib(pid_t pid) { return qm::bench::proc_status_kib(pid, "VmRSS:"); }

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // the in-process node writes to sockets a probe closed
  TempFolder folder;
  TestPki pki(folder.path());
  PrivateSecretService secrets(folder / "secrets");
  FakePanel panel(pki.identity(KeyKind::EcdsaP256));
  const TestIdentity& identity = pki.identity(KeyKind::EcdsaP256);
  qm::test::node::TestNodeOptions options;
  options.cert_pem = identity.cert;
  options.key_pem = identity.key;
  options.uuid = kUuid;
  auto node = qm::test::node::TestNode::start(options);
  PanelNode entry;
  entry.name = "bench";
  entry.port = node->port();
  entry.uuid = kUuid;
  panel.set_document(subscription_document({entry}));
  LoopbackServer echo(echo_session);
  std::filesystem::create_directories(folder / "local");
  const std::uint16_t local_port = free_loopback_port();

  EngineLaunch launch;
  launch.program = QM_ENGINE_TEST_PROGRAM;
  launch.args = {"--panel-roots", pki.ca_cert().string()};
  launch.env = {{"LOCALAPPDATA", (folder / "local").string()}, {"SSL_CERT_FILE", pki.ca_cert().string()},
                {"QUILLMARTEN_LANG", "en"}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
                {"ALL_PROXY", ""}, {"no_proxy", "*"},
                {"DBUS_SESSION_BUS_ADDRESS", secrets.ready() ? secrets.bus_address() : "unix:path=/nonexistent"}};
  {
    // The user's own setting, which every connect saves and every disconnect puts back.
    auto settings = qm::platform::current_user_internet_settings(folder / "local" / "quillmarten");
    std::filesystem::create_directories(folder / "local" / "quillmarten");
    if (!qm::platform::apply_system_proxy(*settings, qm::SysproxySnapshot{false, "10.0.0.1", 8080, ""})) return 1;
  }

  std::vector<double> true_ms, status_ms, connected_ms;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    if (run_program({"true"}) != 0) return 1;
    true_ms.push_back(ms_since(start));

    start = Clock::now();
    {
      EngineProcess engine(launch);
      if (!engine.wait_for_state("not_configured")) return std::fprintf(stderr, "no first status\n"), 1;
      status_ms.push_back(ms_since(start));
    }
  }
  // Store the token once, by signing in.
  {
    EngineProcess engine(launch);
    engine.send(Json{{"command", "sign_in"}, {"site", panel.site()}, {"email", FakePanel::kEmail},
                     {"password", FakePanel::kPassword}});
    if (!engine.wait_for_event("subscription_updated")) return std::fprintf(stderr, "sign-in failed\n"), 1;
  }
  const std::string set_port = Json{{"command", "update_settings"}, {"local_port", local_port}}.dump();
  const std::string paste = Json{{"command", "import_subscription"}, {"site", panel.site()}, {"link", FakePanel::kToken}}.dump();
  long idle = -1, loaded = -1;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    EngineProcess engine(launch);
    engine.send(set_port);
    engine.send(paste);
    if (secrets.ready() && !engine.wait_for_state("signed_in")) return std::fprintf(stderr, "no stored token\n"), 1;
    if (!engine.wait_for_event("node_list")) return std::fprintf(stderr, "no node list\n"), 1;
    engine.send(R"({"command":"connect","node":"bench"})");
    if (!engine.wait_for_state("connected")) return std::fprintf(stderr, "no connection\n"), 1;
    connected_ms.push_back(ms_since(start));
    if (run + 1 < kRuns) continue;

    idle = rss_kib(engine.pid());
    std::vector<int> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
      const int fd = open_socks5_echo_tunnel(local_port, echo.port());
      if (fd < 0) return std::fprintf(stderr, "tunnel %d failed\n", i), 1;
      tunnels.push_back(fd);
    }
    loaded = rss_kib(engine.pid());
    for (int fd : tunnels) ::close(fd);
    engine.send(R"({"command":"shutdown"})");
    engine.wait_for_event("engine_stopped");
  }

  const double base = median(true_ms);
  std::printf("%-22s %10s %8s\n", "figure", "value", "ratio");
  std::printf("%-22s %10.2f %8.2f\n", "start_true_ms", base, 1.0);
  std::printf("%-22s %10.2f %8.2f\n", "start_status_ms", median(status_ms), median(status_ms) / base);
  std::printf("%-22s %10.2f %8.2f\n", "start_connected_ms", median(connected_ms), median(connected_ms) / base);
  std::printf("%-22s %10ld %8.2f\n", "rss_idle_kib", idle, 1.0);
  std::printf("%-22s %10ld %8.2f\n", "rss_tunnels_kib", loaded, static_cast<double>(loaded) / static_cast<double>(idle));
  std::printf("(%d runs each, medians; %d tunnels; %s)\n", kRuns, kTunnels,
              secrets.ready() ? "token in a private secret service" : "no secret service: the token was not stored");
  return 0;
}
