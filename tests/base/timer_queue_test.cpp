/*
 * Checks that a queue runs timer callbacks on one thread of its own, in order of due time, and
 * honours disarm and remove. A timer is added first and armed with a due time afterwards. The
 * tests block one callback on a future to hold the queue's thread, set up the state they want,
 * then release it, so no test has to sleep.
 */
#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace cofrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds each wait for a callback, so one that never runs fails an assertion.
constexpr auto kDeadline = 30s;

TEST(TimerQueue, OneThreadServesEveryTimerInDueOrder) {
  TimerQueue queue;
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> last;
  std::vector<TimerQueue::Id> ids;
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) {
    ids.push_back(queue.add([&, i] {
      // The queue's thread writes order and threads while the test's thread reads them later, so
      // both sides take mu.
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (order.size() == 8) last.set_value();
    }));
  }
  EXPECT_FALSE(queue.threadStarted());
  // Held busy while the others are armed, so all are due before it runs one.
  std::promise<void> busy, release;
  auto releaseFuture = release.get_future();
  queue.arm(queue.add([&] {
    busy.set_value();
    releaseFuture.wait();
  }), start);
  ASSERT_EQ(busy.get_future().wait_for(kDeadline), std::future_status::ready);
  // Timer i is due 8 - i milliseconds after start: timer 7 after 1 ms, timer 0 after 8 ms. Due
  // order is thus the reverse of the order of adding.
  for (int i = 0; i < 8; ++i) queue.arm(ids[i], start + std::chrono::milliseconds(8 - i));
  release.set_value();
  ASSERT_EQ(last.get_future().wait_for(kDeadline), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TimerQueue, RearmedWhileRunningRunsAgainAndDisarmNeverWaits) {
  TimerQueue queue;
  std::promise<void> started, release, again;
  auto releaseFuture = release.get_future();
  std::atomic<int> runs = 0;
  TimerQueue::Id id = queue.add([&] {
    // Only the first run blocks. A third run would set the promise again twice, which throws.
    if (++runs == 1) {
      started.set_value();
      releaseFuture.wait();
    } else {
      again.set_value();
    }
  });
  queue.arm(id, Clock::now());
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  // The callback is blocked: a disarm that waited for it would never return.
  EXPECT_FALSE(queue.disarm(id));
  // This arm is taken back by the disarm, which returns true because a run was pending. The next
  // arm leaves one pending run, so the count ends at 2.
  queue.arm(id, Clock::now());
  EXPECT_TRUE(queue.disarm(id));
  queue.arm(id, Clock::now());
  release.set_value();
  ASSERT_EQ(again.get_future().wait_for(kDeadline), std::future_status::ready);
  queue.remove(id);
  EXPECT_EQ(runs, 2);
}

TEST(TimerQueue, RemovedOrDisarmedTimersNeverRun) {
  TimerQueue queue;
  std::promise<void> busy, release, marker;
  auto releaseFuture = release.get_future();
  std::atomic<int> runs = 0;
  // Holds the queue's thread, so the others are due before it can run them.
  TimerQueue::Id blocker = queue.add([&] {
    busy.set_value();
    releaseFuture.wait();
  });
  queue.arm(blocker, Clock::now());
  ASSERT_EQ(busy.get_future().wait_for(kDeadline), std::future_status::ready);
  TimerQueue::Id removed = queue.add([&] { ++runs; });
  TimerQueue::Id disarmed = queue.add([&] { ++runs; });
  queue.arm(removed, Clock::now());
  queue.arm(disarmed, Clock::now());
  queue.arm(queue.add([&] { ++runs; }), Clock::now() + 1h);  // dropped by the destructor
  queue.remove(removed);
  EXPECT_TRUE(queue.disarm(disarmed));
  // Armed last, with a due time no earlier than the two cancelled timers, so once it runs their
  // turn has passed.
  queue.arm(queue.add([&] { marker.set_value(); }), Clock::now());
  release.set_value();
  ASSERT_EQ(marker.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace cofrix
