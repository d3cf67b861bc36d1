#pragma once
// Counts the heap blocks one thread takes, to show what a path allocates on the thread
// that owns its connection (the test's peers run on threads of their own and are not
// counted). Include this in exactly one file of a test binary: it replaces the binary's
// operator new and operator delete, single and array forms.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qm::test::thread_allocations {

struct Count {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
  std::size_t of_watched_size = 0;  // blocks of exactly the size given to start()
};

struct State {
  bool on = false;
  std::size_t watched_size = 0;
  Count count;
};

inline State& state() {
  thread_local State s;
  return s;
}

// Starts counting on the calling thread, from zero.
inline void start(std::size_t watched_size = 0) {
  State& s = state();
  s.count = {};
  s.watched_size = watched_size;
  s.on = true;
}

// What the calling thread took since start(); counting goes on.
inline Count so_far() { return state().count; }

inline Count stop() {
  state().on = false;
  return state().count;
}

inline void note(std::size_t size) noexcept {
  State& s = state();
  if (!s.on) return;
  ++s.count.blocks;
  s.count.bytes += size;
  if (size == s.watched_size) ++s.count.of_watched_size;
}

}  // namespace qm::test::thread_allocations

// Out of line, or g++ sees the malloc behind our new meet the free behind our delete at a
// call site and takes them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[gnu::noinline]] void* operator new(std::size_t size) {
  qm::test::thread_allocations::note(size);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
// The array forms too: under the sanitizers they do not go through the ones above.
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete[](void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
