#include "core/run/channels.hpp"
#include "core/run/timeout.hpp"
#include "core/run/notification.hpp"

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/run.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(NotificationTest, PermitIsKeptForTheNextWaitAndCollapses) {
  test::Runtime rt;
  Notification n(rt.executor());
  n.notify_one();
  n.notify_one();
  rt.run([&]() -> Task<void> { EXPECT_TRUE(co_await n.wait()); }());
  // Only one permit was kept: the second wait needs a raise of its own.
  std::atomic<bool> woke{false};
  // The closure must outlive the coroutine: a temporary lambda would dangle once suspended.
  auto waiter = [&]() -> Task<void> {
    co_await n.wait();
    woke = true;
  };
  asio::co_spawn(rt.io(), waiter(), asio::detached);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  n.notify_one();
  while (!woke) std::this_thread::yield();
}

// Waits lose races all the time; a raise after a cancelled wait must still reach the next
// one, and so must a message sent after the receiver's wait lost a race.
TEST(NotificationTest, RaiseAfterACancelledWaitIsKept) {
  using namespace asio::experimental::awaitable_operators;
  test::Runtime rt(1);
  test::ManualClock clock;
  Notification n(rt.executor());
  auto [tx, rx] = make_mpsc<int>(rt.executor(), 8);
  rt.run([&]() -> Task<void> {
    auto lost = co_await (n.wait() || clock.sleep(Duration::zero()));
    EXPECT_EQ(lost.index(), 1u);
    n.notify_one();
    auto kept = co_await (n.wait() || clock.sleep(1h));
    EXPECT_EQ(kept.index(), 0u);

    auto no_message = co_await (rx.recv() || clock.sleep(Duration::zero()));
    EXPECT_EQ(no_message.index(), 1u);
    EXPECT_TRUE(tx.try_send(5));
    auto message = co_await (rx.recv() || clock.sleep(1h));
    EXPECT_EQ(message.index(), 0u);
    if (message.index() == 0) {
      EXPECT_EQ(std::get<0>(message), std::optional(5));
    }
  }());
}

// The lane for a request to stop: past a full channel, ahead of what waits, in its own order,
// and seen by a waiter that takes nothing; only a closed channel refuses it.
TEST(Mpsc, FirstLaneGoesPastAFullChannelAndAheadOfWhatWaits) {
  using namespace asio::experimental::awaitable_operators;
  test::Runtime rt(1);
  test::ManualClock clock;
  auto [tx, rx] = make_mpsc<int>(rt.executor(), 2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_FALSE(rx.first_waiting());
  rt.run([&]() -> Task<void> {
    auto nothing_yet = co_await (rx.wait_first() || clock.sleep(Duration::zero()));
    EXPECT_EQ(nothing_yet.index(), 1u);
  }());
  ASSERT_TRUE(tx.try_send_first(10));
  ASSERT_TRUE(tx.try_send_first(11));
  // The first lane does not use up the ordinary capacity, nor frees any.
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  rt.run([&]() -> Task<void> {
    EXPECT_TRUE(co_await rx.wait_first());
    EXPECT_TRUE(rx.first_waiting());  // the wait took nothing
    for (const int expected : {10, 11, 1}) EXPECT_EQ(co_await rx.recv(), expected);
  }());
  EXPECT_FALSE(rx.first_waiting());
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), std::optional(2));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send_first(12).error(), SendError::Closed);
}

TEST(Mpsc, BoundedTrySendAndCloseWhenSendersGone) {
  test::Runtime rt;
  auto [tx, rx] = make_mpsc<int>(rt.executor(), 64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(tx.try_send(64).error(), SendError::Full);
  std::optional<MpscSender<int>> extra(tx);
  rt.run([&]() -> Task<void> {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(co_await rx.recv(), i);
  }());
  // Values from other threads arrive; the channel closes once every sender is gone.
  std::thread producer([s = std::move(*extra)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      while (!s.try_send(i)) std::this_thread::yield();
    }
  });
  extra.reset();
  { auto gone = std::move(tx); }
  const int sum = rt.run([&]() -> Task<int> {
    int total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  }());
  producer.join();
  EXPECT_EQ(sum, 999 * 1000 / 2);
}

TEST(Mpsc, SendToDroppedReceiverIsClosed) {
  test::Runtime rt;
  auto [tx, rx] = make_mpsc<int>(rt.executor(), kUnbounded);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1).error(), SendError::Closed);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  test::Runtime rt;
  auto [tx, rx] = make_broadcast<int>(rt.executor(), 4);
  for (int i = 0; i < 10; ++i) tx.send(i);
  rt.run([&]() -> Task<void> {
    auto first = co_await rx.recv();
    EXPECT_EQ(first.error(), (RecvError{RecvError::Kind::Lagged, 6}));
    for (int i = 6; i < 10; ++i) EXPECT_EQ(co_await rx.recv(), i);
  }());
}

TEST(Broadcast, EveryReceiverSeesEveryEventAcrossThreadsThenClosed) {
  test::Runtime rt(4);
  auto [tx, rx1] = make_broadcast<int>(rt.executor(), 512);
  auto rx2 = tx.subscribe();
  auto reader = [](BroadcastReceiver<int>& rx) -> Task<long> {
    long total = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        EXPECT_EQ(v.error().kind, RecvError::Kind::Closed);
        co_return total;
      }
      total += *v;
    }
  };
  std::promise<long> p1, p2;
  asio::co_spawn(rt.io(), reader(rx1), [&](std::exception_ptr, long v) { p1.set_value(v); });
  asio::co_spawn(rt.io(), reader(rx2), [&](std::exception_ptr, long v) { p2.set_value(v); });
  {
    auto second = tx;
    std::thread t([s = std::move(second)]() mutable {
      for (int i = 0; i < 200; ++i) s.send(1);
    });
    for (int i = 0; i < 200; ++i) tx.send(1);
    t.join();
    auto last = std::move(tx);
  }
  EXPECT_EQ(p1.get_future().get(), 400);
  EXPECT_EQ(p2.get_future().get(), 400);
}

// Each event can be a whole node list: what every live receiver has read is not kept.
TEST(Broadcast, AnEventIsReleasedOnceEveryLiveReceiverHasPassedIt) {
  test::Runtime rt;
  auto [tx, fast] = make_broadcast<std::vector<int>>(rt.executor(), 512);
  auto slow = tx.subscribe();
  std::size_t most_held = 0;
  for (int i = 0; i < 2000; ++i) {
    tx.send(std::vector<int>(1000, i));
    EXPECT_EQ(fast.try_recv().value().front(), i);
    most_held = std::max(most_held, tx.held());
    if (i % 100 == 99) {
      // The slow one catches up now and then: everything both have read goes.
      while (slow.try_recv()) {
      }
      EXPECT_EQ(tx.held(), 0u) << i;
    }
  }
  EXPECT_EQ(most_held, 100u);  // only what the slow receiver had yet to read
  // A receiver that falls far behind still holds no more than the capacity.
  for (int i = 0; i < 600; ++i) tx.send({i});
  EXPECT_EQ(tx.held(), 512u);
  // Once it is gone, nothing it had yet to read is kept for the others.
  { auto gone = std::move(slow); }
  EXPECT_EQ(tx.held(), 512u);  // `fast` has not read these yet
  EXPECT_EQ(fast.try_recv().error(), (RecvError{RecvError::Kind::Lagged, 88}));
  while (fast.try_recv()) {
  }
  EXPECT_EQ(tx.held(), 0u);
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndSubscribersSeeOnlyLater) {
  test::Runtime rt;
  auto [tx, rx] = make_broadcast<int>(rt.executor(), 8);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(late.try_recv(), 2);
}

TEST(WithTimeout, WorkWinsOrIsCancelledByTheClock) {
  test::Runtime rt;
  test::ManualClock clock;
  SystemClock real;
  // The work finishes first.
  auto fast = rt.run(with_timeout(clock, 5s, []() -> Task<int> { co_return 7; }()));
  EXPECT_EQ(fast, 7);

  // The limit comes first: the work (an endless timer wait) is cancelled and awaited.
  std::atomic<bool> cancelled{false};
  std::promise<std::optional<int>> outcome;
  // A coroutine lambda reaches its captures through the closure: it must outlive the run.
  auto endless = [&]() -> Task<int> {
    co_await real.sleep(1h);
    cancelled = true;
    co_return 1;
  };
  asio::co_spawn(rt.io(), with_timeout(clock, 3s, endless()),
                 [&](std::exception_ptr, std::optional<int> v) { outcome.set_value(v); });
  while (clock.sleeping() == 0) std::this_thread::yield();
  EXPECT_EQ(clock.pending(), std::vector<Duration>{3s});
  clock.advance(3s);
  EXPECT_EQ(outcome.get_future().get(), std::nullopt);
  EXPECT_TRUE(cancelled);

  EXPECT_TRUE(rt.run(with_timeout(clock, 1s, []() -> Task<void> { co_return; }())));
}

}  // namespace
}  // namespace qm
