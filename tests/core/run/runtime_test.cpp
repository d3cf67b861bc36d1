#include "core/run/runtime.hpp"

#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

// The thread that runs a task posted to the executor.
std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> ran;
  asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(Runtime, EachContextHasOneThreadOfItsOwnAndTurnsGoRoundAll) {
  Runtime rt(3);
  ASSERT_EQ(rt.size(), 3u);
  std::set<std::thread::id> homes;
  for (unsigned i = 0; i < rt.size(); ++i) {
    const auto home = thread_of(rt.executor(i));
    // Every task on a context runs on the same thread, and it is no other context's.
    for (int again = 0; again < 5; ++again) EXPECT_EQ(thread_of(rt.executor(i)), home);
    homes.insert(home);
  }
  EXPECT_EQ(homes.size(), 3u);
  EXPECT_EQ(homes.count(std::this_thread::get_id()), 0u);

  // Six turns reach each context twice, from any thread.
  std::map<std::thread::id, int> turns;
  auto placement = rt.placement();
  for (int i = 0; i < 3; ++i) ++turns[thread_of(rt.next_executor())];
  std::thread([&] {
    for (int i = 0; i < 3; ++i) ++turns[thread_of(placement())];
  }).join();
  ASSERT_EQ(turns.size(), 3u);
  for (const auto& [thread, count] : turns) EXPECT_EQ(count, 2);
}

TEST(Runtime, ThreadCountIsTheCoresWithinItsCap) {
  const unsigned threads = Runtime::default_threads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, Runtime::kMaxThreads);
  if (std::thread::hardware_concurrency() >= 1 && std::thread::hardware_concurrency() <= Runtime::kMaxThreads) {
    EXPECT_EQ(threads, std::thread::hardware_concurrency());
  }
  EXPECT_EQ(Runtime(0).size(), 1u);
}

}  // namespace
}  // namespace qm
