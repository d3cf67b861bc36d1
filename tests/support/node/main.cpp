// qm-test-node: the test node as a process, for tests that run the client as a program.
//
//   qm-test-node --uuid UUID (--tls CERT.pem KEY.pem | --reality PRIVATE_KEY SHORT_ID [--dest PORT])
//                [--port N] [--misbehave NAME] [--alpn NAME,...]
//
// PRIVATE_KEY is the X25519 key in base64url. Prints "public-key BASE64URL" (REALITY) and
// then "listening 127.0.0.1:PORT" once it accepts connections; runs until SIGTERM or SIGINT
// or until its standard input ends.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/node/test_node.hpp"

namespace node = qm::test::node;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "qm-test-node: %s\n"
               "usage: qm-test-node --uuid UUID (--tls CERT.pem KEY.pem | --reality PRIVATE_KEY "
               "SHORT_ID [--dest PORT]) [--port N] [--misbehave NAME] [--alpn NAME,...]\n",
               why);
  return 2;
}

std::optional<std::uint16_t> port_number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != 0 || v < 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  node::TestNodeOptions options;
  bool front_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto has = [&](int n) { return i + n < argc; };
    if (arg == "--uuid" && has(1)) {
      options.uuid = argv[++i];
    } else if (arg == "--tls" && has(2)) {
      options.front = node::Front::Tls;
      options.cert_pem = argv[++i];
      options.key_pem = argv[++i];
      front_given = true;
    } else if (arg == "--reality" && has(2)) {
      options.front = node::Front::Reality;
      const auto key = node::from_base64url(argv[++i]);
      if (!key || key->size() != 32) return usage("the private key must be 32 bytes in base64url");
      std::copy(key->begin(), key->end(), options.reality_private_key.begin());
      options.short_ids = {argv[++i]};
      front_given = true;
    } else if (arg == "--dest" && has(1)) {
      const auto port = port_number(argv[++i]);
      if (!port) return usage("not a port");
      options.dest_port = *port;
    } else if (arg == "--port" && has(1)) {
      const auto port = port_number(argv[++i]);
      if (!port) return usage("not a port");
      options.port = *port;
    } else if (arg == "--misbehave" && has(1)) {
      const auto m = node::parse_misbehave(argv[++i]);
      if (!m) return usage("unknown misbehaviour");
      options.misbehave = *m;
    } else if (arg == "--alpn" && has(1)) {
      std::string_view list = argv[++i];
      while (!list.empty()) {
        const auto comma = list.find(',');
        options.alpn.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      return usage(("unexpected argument " + std::string(arg)).c_str());
    }
  }
  if (!front_given) return usage("--tls or --reality is required");
  if (options.uuid.empty()) return usage("--uuid is required");

  // Signals are taken through a descriptor, blocked before any thread starts so that none
  // of the node's threads receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);

  const auto public_key = node::x25519_public_key(options.reality_private_key);
  const bool reality = options.front == node::Front::Reality;
  auto running = node::TestNode::start(std::move(options));
  if (!running) return 1;
  if (reality) std::printf("public-key %s\n", node::base64url(public_key).c_str());
  std::printf("listening 127.0.0.1:%u\n", running->port());
  std::fflush(stdout);

  pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) break;
    if (waits[0].revents != 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  running.reset();
  return 0;
}
