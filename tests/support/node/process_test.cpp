// qm-test-node as a process: its ready lines, a tunnel through it, and its stopping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/loopback_server.hpp"
#include "support/node/node_client.hpp"
#include "support/node/test_node.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test::node {
namespace {

constexpr const char* kUser = "5b1d7a40-93c2-4e8f-a1b6-0c2d3e4f5a6b";

// The port of a whole "listening 127.0.0.1:PORT" line in the output; 0 while there is none.
std::uint16_t listening_port(const std::string& output) {
  const std::string_view prefix = "listening 127.0.0.1:";
  const auto at = output.find(prefix);
  if (at == std::string::npos) return 0;
  const auto end = output.find('\n', at);
  if (end == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(output.substr(at + prefix.size(), end - at - prefix.size())));
}

// A file that does not exist yet gives an empty string, which the polling below relies on until
// the child has created its log.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(NodeProcess, TlsTunnelAndStopAtEndOfInput) {
  TempFolder dir;
  TestPki pki(dir.path());
  const auto& id = pki.identity(KeyKind::EcdsaP256);
  LoopbackServer echo(echo_session);

  // Standard input on a pipe the test closes itself.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const auto log = dir.path() / "node.log";
  const pid_t pid = ::fork();
  // The child must drop its copy of the write end, or closing the parent's would never produce end
  // of input. _exit is reached only when exec fails, and skips the test program's own exit
  // handlers.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::execl(QM_TEST_NODE_PROGRAM, QM_TEST_NODE_PROGRAM, "--uuid", kUser, "--tls", id.cert.c_str(),
            id.key.c_str(), "--misbehave", "wrong-response-version", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // Up to 200 tries, 50 ms apart, give the node about ten seconds; the port stays 0 if no line
  // appears.
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    port = listening_port(read_file(log));
    if (port == 0) ::usleep(50 * 1000);
  }
  ASSERT_NE(port, 0);

  auto client = TestTlsClient::connect(port);
  ASSERT_TRUE(client);
  std::vector<std::uint8_t> request = {0x00};
  const auto user = *uuid_from_text(kUser);
  request.insert(request.end(), user.begin(), user.end());
  request.insert(request.end(), {0x00, 0x01, static_cast<std::uint8_t>(echo.port() >> 8),
                                 static_cast<std::uint8_t>(echo.port()), 0x01, 127, 0, 0, 1, 'h', 'i'});
  ASSERT_TRUE(client->write(request));
  client->shutdown_write();
  // The first response byte is normally 0; the 1 shows that the --misbehave argument took effect
  // while the echo still passes.
  EXPECT_EQ(client->read_to_end(), (std::vector<std::uint8_t>{0x01, 0x00, 'h', 'i'}));

  ::close(in[1]);  // end of input: the node stops
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NodeProcess, RealityPrintsItsPublicKey) {
  TempFolder dir;
  const auto keys = reality_keypair();
  ChildProcess p({QM_TEST_NODE_PROGRAM, "--uuid", kUser, "--reality", keys.private_key_base64url, "a1"},
                 dir.path() / "node.log");
  ASSERT_TRUE(p.wait_for_log("listening 127.0.0.1:"));
  EXPECT_NE(listening_port(p.log()), 0);
  // The process receives only the private key, so the line proves that it derived the public one.
  EXPECT_NE(p.log().find("public-key " + keys.public_key_base64url + "\n"), std::string::npos) << p.log();
}

TEST(NodeProcess, RefusesBadArguments) {
  TempFolder dir;
  // In turn: no front, a five-character key where 32 bytes take 43, and an unknown misbehaviour.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"--uuid", kUser},
           std::vector<std::string>{"--uuid", kUser, "--reality", "short", "a1"},
           std::vector<std::string>{"--uuid", kUser, "--tls", "a", "b", "--misbehave", "sometimes"},
       }) {
    std::vector<std::string> argv = {QM_TEST_NODE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv), 2);
  }
}

}  // namespace
}  // namespace qm::test::node
