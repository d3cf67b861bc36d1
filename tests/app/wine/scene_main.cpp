// qm-wine-scene FOLDER: what the window under wine talks to, on 127.0.0.1 of this machine:
// the fake panel over HTTPS (its authority written to FOLDER/panel-ca.pem) offering one
// REALITY node, the test node behind it, and a plain web server to fetch pages through the
// proxy. Prints "panel <site>", "node <name>" and "origin <port>" lines, then "ready", then
// "fetched <n>" whenever a subscription document has been served, and runs until its
// standard input closes.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fake_panel.hpp"
#include "support/http_test_server.hpp"
#include "support/node/reality_front.hpp"
#include "support/node/test_node.hpp"
#include "support/test_pki.hpp"

namespace {

constexpr const char* kUuid = "3b0d6c1e-8f2a-4e57-9c41-7a5e2f9d0b86";
constexpr const char* kShortId = "5eed";
constexpr const char* kNodeName = "wine-reality";

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::test;
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm-wine-scene FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  TestPki pki(folder / "pki");
  std::filesystem::copy_file(pki.ca_cert(), folder / "panel-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);

  const node::RealityKeypair keys = node::reality_keypair();
  node::TestNodeOptions options;
  options.front = node::Front::Reality;
  options.reality_private_key = keys.private_key;
  options.short_ids = {kShortId};
  options.uuid = kUuid;
  auto test_node = node::TestNode::start(std::move(options));
  if (!test_node) return 1;

  FakePanel panel(pki.identity(KeyKind::EcdsaP256));
  PanelNode entry;
  entry.name = kNodeName;
  entry.port = test_node->port();
  entry.uuid = kUuid;
  entry.security = "reality";
  entry.public_key = fmt::format("{:02x}", fmt::join(keys.public_key, ""));
  entry.short_id = kShortId;
  panel.set_document(subscription_document({entry}));

  HttpTestServer origin([](const ReceivedRequest& request) {
    if (request.target == "/page") return TestReply::with(200, {{"Content-Type", "text/html"}}, "through the node");
    return TestReply::with(404);
  });

  fmt::print("panel {}\nnode {}\norigin {}\nready\n", panel.site(), kNodeName, origin.port());
  std::fflush(stdout);
  // Each subscription document served is reported, so the test knows the node list is out.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    int reported = 0;
    while (!done) {
      if (const int now = panel.fetches(); now != reported) {
        reported = now;
        fmt::print("fetched {}\n", now);
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  done = true;
  watcher.join();
  return 0;
}
