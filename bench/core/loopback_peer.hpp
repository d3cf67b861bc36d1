#pragma once
// Plain-socket helpers for the local proxy's benchmarks: listeners on 127.0.0.1, blocking
// clients, and the SOCKS5 CONNECT exchange as a client speaks it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::bench {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on a free port; returns the descriptor and sets the port.
inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback_address(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const auto n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool recv_all(int fd, void* data, std::size_t size) {
  auto p = static_cast<char*>(data);
  while (size > 0) {
    const auto n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Greeting, method choice, CONNECT to 127.0.0.1:port, success reply, all in one round trip.
inline bool socks5_connect(int fd, std::uint16_t port) {
  const std::array<std::uint8_t, 13> request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                                                static_cast<std::uint8_t>(port >> 8),
                                                static_cast<std::uint8_t>(port & 0xff)};
  std::array<std::uint8_t, 12> reply{};
  if (!send_all(fd, request.data(), request.size()) || !recv_all(fd, reply.data(), reply.size())) return false;
  const std::array<std::uint8_t, 12> success = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return reply == success;
}

// CPU seconds (user + system) of the calling thread, or of the whole process.
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// One stream of `bytes` from a sender to a sink on a thread of its own, through the proxy
// at `via_proxy` (a SOCKS5 CONNECT first) or straight. The sink confirms the count it got.
class Transfer {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;

  Transfer(std::uint64_t bytes, std::optional<std::uint16_t> via_proxy) : bytes_(bytes) {
    std::uint16_t sink_port = 0;
    listener_ = listen_loopback(sink_port);
    if (listener_ < 0) return;
    sink_ = std::thread([this] {
      const double start = cpu_seconds(RUSAGE_THREAD);
      const int fd = ::accept(listener_, nullptr, nullptr);
      std::vector<char> buffer(kChunk);
      std::uint64_t total = 0;
      for (;;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      send_all(fd, &total, sizeof total);
      ::close(fd);
      sink_cpu_ = cpu_seconds(RUSAGE_THREAD) - start;
    });
    fd_ = connect_loopback(via_proxy ? *via_proxy : sink_port);
    ok_ = fd_ >= 0 && (!via_proxy || socks5_connect(fd_, sink_port));
  }
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
    if (sink_.joinable()) {
      if (!ok_) ::shutdown(listener_, SHUT_RDWR);
      sink_.join();
    }
    if (listener_ >= 0) ::close(listener_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends every byte and waits for the sink's count; false when anything failed. The CPU
  // time of the calling thread and of the sink are added to `peers_cpu`.
  bool run(double* peers_cpu = nullptr) {
    const double start = cpu_seconds(RUSAGE_THREAD);
    std::vector<char> chunk(kChunk, 'x');
    for (std::uint64_t sent = 0; ok_ && sent < bytes_; sent += kChunk) ok_ = send_all(fd_, chunk.data(), chunk.size());
    ::shutdown(fd_, SHUT_WR);
    std::uint64_t confirmed = 0;
    ok_ = ok_ && recv_all(fd_, &confirmed, sizeof confirmed) && confirmed == bytes_;
    sink_.join();
    if (peers_cpu) *peers_cpu += cpu_seconds(RUSAGE_THREAD) - start + sink_cpu_;
    return ok_;
  }

 private:
  std::uint64_t bytes_;
  int listener_ = -1;
  int fd_ = -1;
  bool ok_ = false;
  double sink_cpu_ = 0;
  std::thread sink_;
};

// Seconds on a steady clock since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qm::bench
