#pragma once
// The byte streams the test node serves: a plain TCP socket, a TLS session over one, and the
// relay that joins two of them. Blocking calls; one connection is served by its own threads,
// one reading and one writing at a time on each stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qm::test::node {

class NodeStream {
 public:
  virtual ~NodeStream() = default;
  // Up to `size` bytes; 0 at end of stream, below 0 on an error. Blocks until some arrive.
  // One reader at a time; a reader and a writer may run on two threads at once.
  virtual std::ptrdiff_t read(std::uint8_t* data, std::size_t size) = 0;
  // All bytes or false.
  virtual bool write_all(const std::uint8_t* data, std::size_t size) = 0;
  // Ends this side's writing (TCP FIN, or close_notify for TLS); reading goes on.
  virtual void shutdown_write() = 0;
  // Ends both directions at once, from any thread: the peer sees the connection end and
  // blocked calls on this stream return. The relay calls it when the other side fails. A
  // stream that cannot do more only ends its writing.
  virtual void abort() { shutdown_write(); }
  // The TCP socket under this stream's protection, for a node that goes on writing without it
  // (Vision's direct mode); -1 when there is none.
  virtual int raw_fd() const { return -1; }

  bool write_all(std::span<const std::uint8_t> bytes) { return write_all(bytes.data(), bytes.size()); }
};

// The socket descriptors of a running node, so that stopping it can wake every blocked call
// (shutdown of each socket) without knowing which thread holds it.
class SocketRegistry {
 public:
  void add(int fd);
  void remove(int fd);
  // Shuts every socket down, now and as it is added from here on.
  void shut_all();

  // The registry of the node whose connection the calling thread serves (none outside one):
  // sockets that a handler opens join it without passing it through the handler's arguments.
  static SocketRegistry* current();
  static void set_current(SocketRegistry* registry);

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  bool shut_ = false;
};

// A connected TCP socket, owned (closed on destruction) and registered with the current
// node while open.
class FdStream final : public NodeStream {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  using NodeStream::write_all;
  std::ptrdiff_t read(std::uint8_t* data, std::size_t size) override;
  bool write_all(const std::uint8_t* data, std::size_t size) override;
  void shutdown_write() override;
  void abort() override;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SocketRegistry* registry_ = nullptr;
};

// Sends all bytes, waiting for room on a non-blocking socket; false on an error.
bool send_all(int fd, const std::uint8_t* data, std::size_t size);

// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c);

// A TCP connection to 127.0.0.1:port, or none (with a line on standard error).
std::unique_ptr<FdStream> connect_loopback(const std::string& host, std::uint16_t port);

// Copies each direction until its end of stream, passing the end on with shutdown_write;
// returns when both directions have ended. A failed read or write aborts both streams.
void relay(NodeStream& a, NodeStream& b);

}  // namespace qm::test::node
