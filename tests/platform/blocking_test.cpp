/*
 * Checks that run_blocking runs a callable on a thread other than the awaiting coroutine's,
 * resumes the coroutine on its own executor, and turns an exception into the error side of the
 * result.
 */
#include "platform/blocking.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace qm::platform {
namespace {

TEST(RunBlocking, RunsOffTheCallersThreadsAndResumesOnThem) {
  test::Runtime rt(2);
  auto task = [&]() -> asio::awaitable<void> {
    auto work = [] { return std::this_thread::get_id(); };
    const auto worker = co_await run_blocking(std::move(work));
    EXPECT_TRUE(worker.has_value());
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
    // On failure the fallback is this thread's own id, so the comparison fails too, where value()
    // would throw.
    EXPECT_NE(worker.value_or(std::this_thread::get_id()), std::this_thread::get_id());

    bool ran = false;
    // This callable returns nothing, so done reports just success or an error.
    auto side_effect = [&ran] { ran = true; };
    const auto done = co_await run_blocking(std::move(side_effect));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(ran);
  };
  rt.run(task());
}

TEST(RunBlocking, AThrowingTaskIsAnOrdinaryError) {
  test::Runtime rt(1);
  auto task = []() -> asio::awaitable<std::expected<int, std::string>> {
    auto work = []() -> int { throw std::runtime_error("disk on fire"); };
    co_return co_await run_blocking(std::move(work));
  };
  const auto result = rt.run(task());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "blocking task failed: disk on fire");
}

}  // namespace
}  // namespace qm::platform
