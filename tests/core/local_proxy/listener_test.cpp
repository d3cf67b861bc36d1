// Accept failures provoked for real: with the open-files limit lowered to the descriptors
// already in use, the kernel refuses every accept with EMFILE while the client waits in the
// listen queue. The server's standard error is read through a pipe.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <string>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/local_proxy/listener.hpp"
#include "support/run.hpp"
#include "support/scripted_connector.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

class AcceptErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    saved_stderr_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    ::getrlimit(RLIMIT_NOFILE, &limit_);
  }
  void TearDown() override {
    restore_limit();
    ::dup2(saved_stderr_, 2);
    for (int fd : {saved_stderr_, pipe_[0], pipe_[1]}) ::close(fd);
  }

  // No new descriptor can be made until restore_limit.
  void exhaust_descriptors() {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = limit_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  void restore_limit() { ::setrlimit(RLIMIT_NOFILE, &limit_); }

  // The count of the next accept-error line, or nullopt when none comes (or it is malformed).
  std::optional<unsigned> next_count() {
    std::string line;
    char c = 0;
    while (c != '\n') {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1 || ::read(pipe_[0], &c, 1) != 1) return std::nullopt;
      line += c;
    }
    constexpr std::string_view head = "inbound accept error (consecutive ";
    constexpr std::string_view tail = "): Too many open files\n";
    const std::string_view text = line;
    const auto digits = text.substr(head.size(), text.size() - std::min(text.size(), head.size() + tail.size()));
    unsigned count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (!text.starts_with(head) || !text.ends_with(tail) || digits.empty() || ec != std::errc{} ||
        end != digits.data() + digits.size()) {
      ADD_FAILURE() << line;
      return std::nullopt;
    }
    return count;
  }

  static bool connect_to(int fd, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  int pipe_[2] = {-1, -1};
  int saved_stderr_ = -1;
  rlimit limit_{};
};

TEST_F(AcceptErrors, CountResetsOnSuccessAndTheSixtyFifthInARowEndsTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks, built in with ASan here, open a pipe to probe memory and fail
  // when no descriptor is left.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  test::Runtime rt;
  tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  auto handle = InboundProxy::start(std::move(listener), Outbound{},
                                    std::make_shared<test::ScriptedConnector>(ConnectError::Unreachable));
  // Client sockets are made while descriptors are still to be had.
  const int first = ::socket(AF_INET, SOCK_STREAM, 0);
  const int second = ::socket(AF_INET, SOCK_STREAM, 0);

  exhaust_descriptors();
  ASSERT_TRUE(connect_to(first, port));
  EXPECT_EQ(next_count(), 0u);
  EXPECT_EQ(next_count(), 1u);
  restore_limit();
  // The waiting client is accepted now and served.
  ASSERT_EQ(::send(first, "\x05\x00", 2, 0), 2);
  char reply[2] = {};
  ASSERT_EQ(::recv(first, reply, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(reply, 2), std::string("\x05\x00", 2));

  // Lines printed before the success go on counting; the first after it reads 0 again.
  exhaust_descriptors();
  ASSERT_TRUE(connect_to(second, port));
  unsigned expected = 2;
  for (auto count = next_count(); count != 0u; count = next_count(), ++expected) {
    ASSERT_EQ(count, expected);
    ASSERT_LT(expected, 64u);
  }
  for (unsigned i = 1; i <= 64; ++i) ASSERT_EQ(next_count(), i);
  restore_limit();

  // The 65th failure in a row closed the listener.
  bool refused = false;
  for (int attempt = 0; attempt < 2000 && !refused; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    refused = !connect_to(probe, port) && errno == ECONNREFUSED;
    ::close(probe);
    if (!refused) ::usleep(10'000);
  }
  EXPECT_TRUE(refused);
  std::move(handle).stop();
  for (int fd : {first, second}) ::close(fd);
}

}  // namespace
}  // namespace qm
