#pragma once
// The local SOCKS5/HTTP proxy on 127.0.0.1: what the engine starts on connect and stops on
// disconnect. New connections dial the current outbound; a switch moves no live connection.

#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>

#include <asio/ip/tcp.hpp>

#include "core/model/node.hpp"
#include "core/ports/ports.hpp"
#include "core/run/runtime.hpp"

namespace qm {

// The outbound new dials use, shared by the handle, the accept loop and every connection.
class SharedOutbound {
 public:
  explicit SharedOutbound(Outbound outbound) : outbound_(std::move(outbound)) {}
  void set(Outbound outbound) {
    std::lock_guard lock(mutex_);
    outbound_ = std::move(outbound);
  }
  Outbound current() const {
    std::lock_guard lock(mutex_);
    return outbound_;
  }

 private:
  mutable std::mutex mutex_;
  Outbound outbound_;
};

struct InboundState;  // the accept loop's shared part, owned by the implementation

class InboundHandle {
 public:
  InboundHandle(std::shared_ptr<SharedOutbound> outbound, std::shared_ptr<InboundState> state);
  InboundHandle(InboundHandle&&) noexcept;
  InboundHandle& operator=(InboundHandle&&) noexcept;
  ~InboundHandle();  // no action of its own: stopping is always the explicit call

  // Ends the accept loop and every connection it serves. The listening socket is released
  // before this returns, so the port can be bound again at once; the rest ends shortly after.
  void stop() &&;

  // Later dials use this outbound; connections already relaying keep theirs.
  void set_outbound(Outbound outbound);

  const std::shared_ptr<SharedOutbound>& outbound() const { return outbound_; }

 private:
  std::shared_ptr<SharedOutbound> outbound_;
  std::shared_ptr<InboundState> state_;
};

// A copy of the outbound as it is now.
Outbound current_outbound(const SharedOutbound& shared);

// A listener on 127.0.0.1:port, or nothing when the port cannot be had.
std::optional<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                                     std::uint16_t port);

struct InboundProxy {
  // Starts serving clients from the bound listener; neither fails nor waits. Each accepted
  // client and its tunnel run on the executor `place` hands out for it (a run-time context
  // of its own: Runtime::placement()); without one, on a fresh strand of the listener's.
  static InboundHandle start(asio::ip::tcp::acceptor listener, Outbound outbound,
                             std::shared_ptr<Connector> connector, Placement place = {});
};

}  // namespace qm
