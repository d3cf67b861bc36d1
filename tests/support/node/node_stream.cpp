#include "support/node/node_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qm::test::node {

namespace {
// Starts as null on each new thread, so streams built there stay unregistered until set_current()
// is called.
thread_local SocketRegistry* current_registry = nullptr;
}

void SocketRegistry::add(int fd) {
  std::lock_guard lock(mutex_);
  fds_.push_back(fd);
  // A socket added after shut_all() is shut at once; otherwise a late connection could block its
  // thread during the stop.
  if (shut_) ::shutdown(fd, SHUT_RDWR);
}

void SocketRegistry::remove(int fd) {
  std::lock_guard lock(mutex_);
  if (const auto it = std::find(fds_.begin(), fds_.end(), fd); it != fds_.end()) fds_.erase(it);
}

void SocketRegistry::shut_all() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

SocketRegistry* SocketRegistry::current() { return current_registry; }
void SocketRegistry::set_current(SocketRegistry* registry) { current_registry = registry; }

// The registry is remembered because the destructor may run on a thread with another current one;
// it must outlive the stream.
FdStream::FdStream(int fd) : fd_(fd), registry_(SocketRegistry::current()) {
  if (registry_ != nullptr) registry_->add(fd_);
}

FdStream::~FdStream() {
  // Leaves the registry before closing: the system may reuse the number at once, and shut_all()
  // would then hit a stranger's socket.
  if (registry_ != nullptr) registry_->remove(fd_);
  ::close(fd_);
}

std::ptrdiff_t FdStream::read(std::uint8_t* data, std::size_t size) {
  for (;;) {
    const auto n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FdStream::write_all(const std::uint8_t* data, std::size_t size) { return send_all(fd_, data, size); }

void FdStream::shutdown_write() { ::shutdown(fd_, SHUT_WR); }
void FdStream::abort() { ::shutdown(fd_, SHUT_RDWR); }

std::unique_ptr<FdStream> connect_loopback(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    std::fprintf(stderr, "test node: not an address: %s\n", host.c_str());
    return nullptr;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The stream owns the descriptor from here, so the failure return below closes it.
  auto stream = std::make_unique<FdStream>(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    std::fprintf(stderr, "test node: connect to %s port %u: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

// Both streams must allow a read on one thread during a write on the other. Returns once both
// directions have ended.
void relay(NodeStream& a, NodeStream& b) {
  std::atomic<bool> failed{false};
  const auto fail = [&] {
    // Only the first direction to fail aborts the streams, which also wakes the other's blocked
    // read so that the join can finish.
    if (failed.exchange(true)) return;
    a.abort();
    b.abort();
  };
  const auto copy = [&](NodeStream& from, NodeStream& to) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      const auto n = from.read(buffer.data(), buffer.size());
      if (n == 0) {
        // The end is passed on as a half-close, so the opposite direction can still deliver its
        // data.
        to.shutdown_write();
        return;
      }
      if (n < 0 || !to.write_all(buffer.data(), static_cast<std::size_t>(n))) {
        fail();
        return;
      }
    }
  };
  std::thread down([&] { copy(b, a); });
  copy(a, b);
  down.join();
}

}  // namespace qm::test::node
