#pragma once
// Wiping a secret (a password, a token) before its memory goes back: writes the compiler
// may not drop, since the buffer is about to be freed.

#include <cstdint>
#include <span>
#include <string>

namespace qm {

inline void wipe_secret(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

inline void wipe_secret(std::string& text) {
  wipe_secret(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

}  // namespace qm
