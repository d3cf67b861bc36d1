#include "core/run/runtime.hpp"

#include <algorithm>

#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>

namespace qm {

Placement strands_of(asio::any_io_executor executor) {
  return [executor = std::move(executor)]() -> asio::any_io_executor { return asio::make_strand(executor); };
}

unsigned Runtime::default_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

Runtime::Runtime(unsigned threads) {
  threads = std::max(threads, 1u);
  contexts_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<Context>());
  threads_.reserve(threads);
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] {
      // Kept running while it has nothing to do; the destructor stops it.
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

Runtime::~Runtime() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  for (auto& context : contexts_) context->shutdown();
  for (auto& context : contexts_) context->destroy();
}

asio::io_context::executor_type Runtime::executor(unsigned index) {
  return contexts_.at(index)->get_executor();
}

asio::io_context::executor_type Runtime::next_executor() {
  const unsigned turn = next_.fetch_add(1, std::memory_order_relaxed);
  return contexts_[turn % contexts_.size()]->get_executor();
}

Placement Runtime::placement() {
  return [this]() -> asio::any_io_executor { return next_executor(); };
}

}  // namespace qm
