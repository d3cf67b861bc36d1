#pragma once
// Plain-socket helpers for the local proxy's benchmarks: listeners on 127.0.0.1, blocking
// clients, and the SOCKS5 CONNECT exchange as a client speaks it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace qm::bench
