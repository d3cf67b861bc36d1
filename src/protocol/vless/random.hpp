#pragma once
// The system random source for the tunnel's own randomness (Vision padding lengths).

#include <cstddef>
#include <stdexcept>

#include "protocol/vless/vision.hpp"

namespace qm::vless {

inline constexpr const char* kRandomUnavailable = "系统随机源不可用";

// Thrown when neither the preferred nor the fallback system generator gives bytes; the task
// that needed them ends with this message (the tunnel streams turn it into an I/O error).
struct RandomUnavailable : std::runtime_error {
  RandomUnavailable() : std::runtime_error(kRandomUnavailable) {}
};

// That many bytes from the operating system's generator.
Bytes random_bytes(std::size_t count);

}  // namespace qm::vless
