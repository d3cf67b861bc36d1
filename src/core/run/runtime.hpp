#pragma once
// The run time: a few io_contexts, each run by one thread of its own. A connection is placed
// on one context when it is accepted and everything of it (its socket, its tunnel, both relay
// directions) stays there, so its state is only ever touched by that one thread and needs no
// strand or lock. One io_context run by several threads instead makes them wake each other
// on every readiness change and moves each connection between threads.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace qm {

// Where each new connection or task starts: every call may name another executor. What it
// hands out must be safe for one task at a time to own without further locking: a context
// run by a single thread, or a strand.
using Placement = std::function<asio::any_io_executor()>;

// For an executor that several threads may run: each call hands out a fresh strand of it.
Placement strands_of(asio::any_io_executor executor);

class Runtime {
 public:
  // A desktop client relays a handful of busy streams at most; past eight threads the
  // streams of one user no longer spread any wider, and every thread costs a stack and an
  // epoll instance of its own.
  static constexpr unsigned kMaxThreads = 8;
  // The number of cores, at least 1 and at most kMaxThreads.
  static unsigned default_threads();

  explicit Runtime(unsigned threads = default_threads());
  // Stops every context, joins its thread, then drops what was still waiting on any of
  // them: every context shuts down before any is destroyed, because a task on one may hold
  // objects (a listener, a channel) of another. Whatever outside the run time still holds
  // an object made on one of its contexts (a channel in a port, a socket) must let go of it
  // before: build the run time first and drop it last.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // Context `index` (below size()); context 0 is the engine's home.
  asio::io_context::executor_type executor(unsigned index = 0);
  // The contexts in turn, one per call; safe from any thread.
  asio::io_context::executor_type next_executor();
  // next_executor() as a Placement; the run time must outlive every use of it.
  Placement placement();

 private:
  // io_context keeps its two-step end (shut down, then destroy) to itself; this exposes it.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::io_context::destroy;
    using asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace qm
