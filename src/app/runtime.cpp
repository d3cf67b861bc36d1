#include "app/runtime.hpp"

#include <cstdio>
#include <exception>

namespace qm::app {

WorkerRuntime::WorkerRuntime()
    : work_(asio::make_work_guard(io_)), thread_([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            // A task that broke its invariant ends alone; the run time goes on.
            std::fprintf(stderr, "background task failed: %s\n", e.what());
          }
        }
      }) {}

WorkerRuntime::~WorkerRuntime() {
  work_.reset();
  io_.stop();
  thread_.join();
}

asio::any_io_executor WorkerRuntime::executor() { return io_.get_executor(); }

std::unique_ptr<WorkerRuntime> make_runtime() { return std::make_unique<WorkerRuntime>(); }

}  // namespace qm::app
