#pragma once
// Looks into memory as it is given back, to show that a secret was wiped before its buffer
// was freed. Include this in exactly one file of a test binary: it replaces the binary's
// operator new and sized operator delete (the standard containers free through the sized
// one), and checks each block freed while a watch is on for the watched text.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace qm::test::freed_watch {

struct State {
  std::atomic<bool> on{false};
  std::atomic<std::size_t> found{0};
  std::array<char, 64> needle{};
  std::size_t needle_size = 0;
};

inline State& state() {
  static State s;
  return s;
}

// Starts counting freed blocks that hold `needle` (at most 64 bytes).
inline void watch(std::string_view needle) {
  State& s = state();
  s.on.store(false);
  s.needle_size = std::min(needle.size(), s.needle.size());
  std::memcpy(s.needle.data(), needle.data(), s.needle_size);
  s.found.store(0);
  s.on.store(true);
}

// Stops, and answers how many freed blocks held the text.
inline std::size_t stop() {
  state().on.store(false);
  return state().found.load();
}

inline void look(const void* block, std::size_t size) noexcept {
  State& s = state();
  if (!block || !s.on.load(std::memory_order_acquire)) return;
  const std::string_view bytes(static_cast<const char*>(block), size);
  if (bytes.find(std::string_view(s.needle.data(), s.needle_size)) != std::string_view::npos) ++s.found;
}

}  // namespace qm::test::freed_watch

// Out of line, or g++ sees the malloc behind our new meet the free behind our delete at a
// call site and takes them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t size) noexcept {
  qm::test::freed_watch::look(block, size);
  std::free(block);
}
#pragma GCC diagnostic pop
