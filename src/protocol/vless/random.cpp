#include "protocol/vless/random.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "protocol/tls/crypto.hpp"

namespace qm::vless {

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  // The Windows generator takes a 32-bit length per request.
  constexpr std::size_t kMaxRequest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t at = 0; at < count;) {
    const std::size_t n = std::min(kMaxRequest, count - at);
    if (!tls::fill_random(std::span(out).subspan(at, n))) {
      std::fprintf(stderr, "quillmarten: %s\n", kRandomUnavailable);
      throw RandomUnavailable();
    }
    at += n;
  }
  return out;
}

// Here rather than beside vision_pad, so that the framing code itself needs no system source.
VisionPadder::VisionPadder(const Uuid& id, VisionMode vision_mode, RandomSource source)
    : uuid(id), random(source ? std::move(source) : RandomSource(&random_bytes)), mode(vision_mode) {}

}  // namespace qm::vless
