/*
 * Tests the real clock's timers and sleeps, then the fake clock that other tests move by hand. A
 * timer runs its callback on another thread of the system clock, so those tests use promises to
 * learn when it ran and bound each wait with kDeadline. Much of the care goes to ending a timer:
 * before it runs, while it runs, and from within its own callback. The fake clock moves only
 * through advance(), which makes order and times exact.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace cofrix {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken implementation ever waits this long.
constexpr auto kDeadline = 30s;

TEST(SystemClock, StoppedTimerNeverRuns) {
  bool ran = false;
  auto timer = systemClock().afterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(timer->stop());
  // stop() reports whether it kept the callback from running, so a second call has nothing left to
  // stop and gives false.
  EXPECT_FALSE(timer->stop());
  // Destruction forgets it, so nothing can run afterwards.
  timer.reset();
  EXPECT_FALSE(ran);
}

TEST(SystemClock, TimerRunsOnceAndCannotBeStoppedAfterwards) {
  std::promise<std::thread::id> ranOn;
  auto future = ranOn.get_future();
  // A promise accepts one value only, so a second run of this callback would throw.
  auto timer = systemClock().afterFunc(1ms, [&] { ranOn.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_FALSE(timer->stop());
}

TEST(SystemClock, DestroyingATimerWaitsForItsRunningCallback) {
  std::promise<void> started, release;
  auto releaseFuture = release.get_future();
  bool finished = false;  // plain: only a join makes reading it below safe
  auto timer = systemClock().afterFunc(0ns, [&] {
    started.set_value();
    releaseFuture.wait();
    finished = true;
  });
  // The callback must be running before the timer is destroyed; otherwise reset() could cancel it
  // unrun and `finished` would stay false.
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  // Has to come before reset(), which waits for the callback while the callback waits for this:
  // the other order would deadlock.
  release.set_value();
  timer.reset();
  EXPECT_TRUE(finished);
}

TEST(SystemClock, TimerMayDestroyItselfFromItsCallback) {
  // Shared with the callback, whose thread outlives the timer and may
  // outlive this test's frame by a few instructions.
  struct Shared {
    std::mutex mu;
    std::unique_ptr<Timer> timer;
    std::promise<bool> destroyed;
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->destroyed.get_future();
  {
    // With a delay of 0 the callback may start before afterFunc() has returned. The lock holds it
    // back until the timer is stored; otherwise it would reset an empty pointer, and the
    // assignment would then put the timer in place.
    std::lock_guard lock(shared->mu);
    shared->timer = systemClock().afterFunc(0ns, [shared] {
      bool gone;
      {
        std::lock_guard inner(shared->mu);
        // This runs on the timer's own callback thread, so the destructor must not wait for the
        // callback here as it does elsewhere.
        shared->timer.reset();
        gone = shared->timer == nullptr;
      }
      shared->destroyed.set_value(gone);
    });
  }
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(SystemClock, SleepForReturnsFalseWhenStopped) {
  std::promise<bool> result;
  auto future = result.get_future();
  std::jthread sleeper([&](std::stop_token stop) { result.set_value(systemClock().sleepFor(stop, 1h)); });
  // The request may arrive before the sleep begins or during it; the result must be false either
  // way.
  sleeper.request_stop();
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(future.get());

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(systemClock().sleepFor(stopped.get_token(), 1h));
  // A stop that was already requested wins even over a sleep of no length.
  EXPECT_FALSE(systemClock().sleepFor(stopped.get_token(), 0ns));
}

TEST(SystemClock, SleepForReturnsTrueWhenTheTimePassed) {
  std::stop_source source;
  EXPECT_TRUE(systemClock().sleepFor(source.get_token(), 1ms));
}

TEST(FakeClock, AdvanceRunsDueTimersInOrderAtTheirDueTime) {
  testing::FakeClock clock;
  const auto start = clock.now();
  std::vector<std::pair<int, Duration>> runs;
  // Armed before the 10s timer, so the order of the runs shows that due time decides and not the
  // order of creation.
  auto late = clock.afterFunc(30s, [&] { runs.emplace_back(2, clock.now() - start); });
  auto early = clock.afterFunc(10s, [&] { runs.emplace_back(1, clock.now() - start); });
  auto stopped = clock.afterFunc(20s, [&] { runs.emplace_back(3, clock.now() - start); });
  EXPECT_TRUE(stopped->stop());

  // The 10s timer sees the clock at 10s, not at 29s: advance() halts at each due time on its way.
  // The next second brings the clock to exactly 30s, which already counts as due.
  clock.advance(29s);
  EXPECT_EQ(runs, (std::vector<std::pair<int, Duration>>{{1, 10s}}));
  EXPECT_EQ(clock.now() - start, 29s);
  clock.advance(1s);
  EXPECT_EQ(runs, (std::vector<std::pair<int, Duration>>{{1, 10s}, {2, 30s}}));
  EXPECT_FALSE(late->stop());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, TimerArmedAtOnceRunsAtTheNextAdvanceNotInsideAfterFunc) {
  testing::FakeClock clock;
  int runs = 0;
  auto timer = clock.afterFunc(-1s, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  clock.advance(0s);
  EXPECT_EQ(runs, 1);
}

TEST(FakeClock, SleepersWakeWhenTheirTimeComesOrWhenStopped) {
  testing::FakeClock clock;
  // Declared before the threads, so that their destructors stop and join them while the promises
  // and the clock still exist.
  std::promise<bool> shortResult, longResult;
  std::jthread shortSleeper([&](std::stop_token st) { shortResult.set_value(clock.sleepFor(st, 1s)); });
  std::jthread longSleeper([&](std::stop_token st) { longResult.set_value(clock.sleepFor(st, 1h)); });
  // Both must be asleep before the clock moves. A sleeper that began after the advance would count
  // its second from there and not wake.
  ASSERT_TRUE(clock.waitForSleepers(2));

  clock.advance(1s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_TRUE(shortResult.get_future().get());

  longSleeper.request_stop();
  EXPECT_FALSE(longResult.get_future().get());
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace cofrix
