#pragma once
// The run time the window's background work runs on: the engine, its tasks, the stream of
// engine events and the exit timer. Qt's main thread never runs it.

#include <memory>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace qm::app {

class WorkerRuntime {
 public:
  WorkerRuntime();
  // Stops the context and joins its thread; what still waits on it is dropped.
  ~WorkerRuntime();
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  asio::any_io_executor executor();

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The one place the window's run time is made.
std::unique_ptr<WorkerRuntime> make_runtime();

}  // namespace qm::app
