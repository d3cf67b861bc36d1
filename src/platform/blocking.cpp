#include "platform/blocking.hpp"

namespace qm::platform {

namespace {
// Enough for the few blocking calls the engine and the window make at once.
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

std::string describe_blocking_failure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
  }
  return "blocking task failed";
}

}  // namespace qm::platform
