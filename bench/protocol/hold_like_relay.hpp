#pragma once
// Holds a tunnel the way the local proxy's relay holds its node side while the node is
// silent: wait for readability, then take a relay buffer and read into it. Memory measured
// with tunnels held this way is what idle relayed tunnels cost.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/ports/ports.hpp"

namespace qm::bench {

inline constexpr std::size_t kRelayBuffer = 256 * 1024;  // the relay's chunk

inline Task<void> hold_like_relay(std::unique_ptr<TunnelStream> stream) {
  if (!co_await stream->wait_readable()) co_return;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBuffer);
  (void)co_await stream->read(std::span(buffer.get(), kRelayBuffer));
}

}  // namespace qm::bench
