#pragma once
// A blocking SOCKS5 client for tests that hold tunnels through the local proxy open. POSIX.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace qm::test {

inline bool recv_exact(int fd, unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A tunnel through the proxy on 127.0.0.1:proxy to 127.0.0.1:target, checked with one byte
// that an echoing target sends back: the socket, or -1.
inline int open_socks5_echo_tunnel(std::uint16_t proxy, std::uint16_t target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Greeting, CONNECT to an IPv4 address, and the first byte, in one send.
  const unsigned char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                   static_cast<unsigned char>(target & 0xff), 'x'};
  unsigned char reply[13];  // the greeting's answer, the CONNECT answer, the echoed byte
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request) ||
      !recv_exact(fd, reply, sizeof reply) || reply[3] != 0 || reply[12] != 'x') {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qm::test
