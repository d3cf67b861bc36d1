#include "support/node/test_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace qm::test::node {

std::unique_ptr<TestNode> TestNode::start(TestNodeOptions options) {
  // libssl writes to its socket with write(), so a client that closes early would end the
  // whole test process with SIGPIPE instead of failing the one write.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TestNode> node(new TestNode());
  if (options.handler) {
    node->handler_ = std::move(options.handler);
  } else {
    const auto uuid = uuid_from_text(options.uuid);
    if (!uuid) {
      std::fprintf(stderr, "test node: not a UUID: %s\n", options.uuid.c_str());
      return nullptr;
    }
    node->handler_ = [config = VlessNodeConfig{*uuid, options.misbehave, &node->direct_switches_}](
                         NodeStream& s, const FrontInfo&) { serve_vless(s, config); };
  }
  if (options.front == Front::Tls) {
    node->front_ = make_tls_front(options.cert_pem, options.key_pem, options.alpn);
  } else {
    RealityFrontOptions reality;
    reality.private_key = options.reality_private_key;
    for (const auto& text : options.short_ids) {
      const auto id = short_id_from_text(text);
      if (!id) {
        std::fprintf(stderr, "test node: not a short id: %s\n", text.c_str());
        return nullptr;
      }
      reality.short_ids.push_back(*id);
    }
    reality.dest_port = options.dest_port;
    reality.max_time_skew = options.max_time_skew;
    reality.alpn = options.alpn;
    node->front_ = make_reality_front(std::move(reality));
  }
  if (!node->front_) return nullptr;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  node->listen_fd_ = fd;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "test node: cannot listen on 127.0.0.1 port %u: %s\n", options.port,
                 std::strerror(errno));
    return nullptr;
  }
  node->port_ = ntohs(address.sin_port);
  node->acceptor_ = std::thread([n = node.get()] { n->accept_loop(); });
  return node;
}

TestNode::~TestNode() {
  // Shutting the listener down wakes a blocked accept4. Its descriptor is closed only at the end,
  // so the number cannot be reused while the acceptor may still use it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // After the join no socket can be added and workers_ no longer changes, so this pass misses no
  // connection.
  registry_.shut_all();
  for (auto& w : workers_) w->thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TestNode::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::fprintf(stderr, "test node: out of descriptors\n");
        // The pending connection stays queued, so retrying at once would spin; the pause gives
        // running connections time to free descriptors.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // shut down
    }
    connections_.fetch_add(1);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Threads that have finished are joined here, so a long run holds only the live ones.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Held on the heap, so the thread's pointer to it survives the move into the list.
    auto worker = std::make_unique<Worker>();
    auto* w = worker.get();
    // The socket is registered before the thread runs, so that a stop racing this accept
    // still reaches it.
    registry_.add(fd);
    w->thread = std::thread([this, w, fd] {
      SocketRegistry::set_current(&registry_);
      {
        FdStream tcp(fd);
        registry_.remove(fd);  // FdStream holds its own entry now
        try {
          front_->serve(tcp, handler_);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "test node: a connection ended with: %s\n", e.what());
        }
      }
      // The inner block has already destroyed the FdStream, while this thread's registry was still
      // set.
      SocketRegistry::set_current(nullptr);
      w->done.store(true);
    });
    workers_.push_back(std::move(worker));
  }
}

}  // namespace qm::test::node
