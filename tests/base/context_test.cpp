/*
 * Tests cancellation that spreads through a tree of contexts. A token ends by its cancel function,
 * by a timeout or because its parent ended, and it then keeps an error that says which. Code
 * learns of the end by asking, by waiting or through a callback, whose registration object decides
 * how long the callback stays armed. The hardest cases concern releasing a registration while
 * callbacks are running, on another thread or on the same one.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "support/pty.h"
#include "support/wait.h"

namespace cofrix {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken implementation ever waits this long.
constexpr auto kDeadline = 30s;

// Whether a thread of this process waits on a lock or a condition.
bool waitsOnFutex(pid_t tid) {
  // The kernel starts this file with the number of the system call the thread is blocked in, or
  // with "running". The space after the number in the comparison keeps a longer number with the
  // same first digits from matching.
  const std::string text =
      cofrix::testing::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return text.starts_with(std::to_string(SYS_futex) + " ");
}

TEST(Context, CancellingAParentEndsEveryDescendantButNotTheParentOfTheCancelled) {
  auto root = Context::background();
  auto [parent, cancelParent] = Context::withCancel(root);
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  auto [sibling, cancelSibling] = Context::withCancel(parent);

  // Ending the child reaches down to the grandchild, but neither up to the parent nor across to
  // the sibling.
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancelParent();
  ASSERT_TRUE(sibling.err());
  EXPECT_EQ(*sibling.err(), ErrCanceled);
  EXPECT_EQ(sibling.err()->message(), "context canceled");
  EXPECT_FALSE(root.done());
}

TEST(Context, LiveTokenReportsNoError) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err());
  // false means that the time ran out with the token still live.
  EXPECT_FALSE(ctx.waitFor(1ms));
}

TEST(Context, OnCancelOfAnEndedTokenRunsAtOnceOnTheCallingThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::thread::id ranOn;
  auto reg = ctx.onCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, CallbacksRunOnceEvenWhenCancelledTwice) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int runs = 0;
  auto reg = ctx.onCancel([&] { ++runs; });
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, ReleasedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int destroyedRuns = 0, releasedRuns = 0, keptRuns = 0;
  {
    // The registration dies at the end of this block, which must disarm the callback just as
    // release() does.
    auto reg = ctx.onCancel([&] { ++destroyedRuns; });
  }
  auto released = ctx.onCancel([&] { ++releasedRuns; });
  released.release();
  auto kept = ctx.onCancel([&] { ++keptRuns; });
  // Moving passes the callback on: the emptied `kept` neither disarms it nor makes it run twice,
  // so exactly one run is expected.
  CancelRegistration moved = std::move(kept);
  cancel();
  EXPECT_EQ(destroyedRuns, 0);
  EXPECT_EQ(releasedRuns, 0);
  EXPECT_EQ(keptRuns, 1);
}

TEST(Context, ReleasingAfterTheTokenIsGoneIsHarmless) {
  CancelRegistration reg;
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // `reg` is declared outside the block, so it outlives both the token and its cancel function.
    reg = ctx.onCancel([] {});
  }
  reg.release();
}

TEST(Context, ReleaseWaitsForItsCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::latch entered(1);
  // 0 means that the releasing thread has not given its id yet.
  std::atomic<pid_t> releaser = 0;
  std::atomic<bool> released = false, releasedWhileRunning = false;
  auto reg = ctx.onCancel([&] {
    entered.count_down();
    // On once the release has returned, or waits.
    EXPECT_TRUE(cofrix::testing::eventually([&] {
      const pid_t tid = releaser;
      return released || (tid != 0 && waitsOnFutex(tid));
    }));
    // The callback lingers until release() has either returned, which is the failure looked for,
    // or been seen blocked on a futex. This notes which of the two happened.
    releasedWhileRunning = released.load();
  });
  std::jthread canceller([cancel = cancel] { cancel(); });
  // The callback must already be running before release() is called; otherwise release() could
  // simply disarm it and have nothing to wait for.
  entered.wait();
  std::jthread([&] {
    // Stored before release(), because the callback needs the id to see this thread block.
    releaser = ::gettid();
    reg.release();
    released = true;
  }).join();
  canceller.join();
  EXPECT_FALSE(releasedWhileRunning);
}

TEST(Context, ACallbackMayReleaseItsOwnRegistrationAndLaterOnes) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  CancelRegistration first, second;
  int runs = 0;
  first = ctx.onCancel([&] {
    ++runs;
    // Called from inside the callback being released, so waiting for it to finish would never end.
    first.release();
    // `second` was registered later and has not run yet, so releasing it here must keep it from
    // running at all. That leaves one run in total.
    second.release();
  });
  second = ctx.onCancel([&] { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, CancelFromAnotherThreadWakesAWaiter) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> callbackRan = false;
  auto reg = ctx.onCancel([&] { callbackRan = true; });
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.waitFor(kDeadline));
  // Waking the waiter does not promise that the callbacks are done. The join does, as cancel()
  // runs them on that thread.
  canceller.join();
  EXPECT_TRUE(callbackRan);
}

TEST(Context, TimeoutEndsTheTokenAndItsChildrenWithDeadlineExceeded) {
  auto [timed, cancel] = Context::withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = Context::withCancel(timed);
  // Only the child is waited for: its end must come from the parent's timer and carry the parent's
  // error, not ErrCanceled.
  ASSERT_TRUE(child.waitFor(kDeadline));
  ASSERT_TRUE(timed.err());
  EXPECT_EQ(*timed.err(), ErrDeadlineExceeded);
  EXPECT_EQ(timed.err()->message(), "context deadline exceeded");
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));
}

TEST(Context, CancelBeforeTheDeadlineReportsCanceled) {
  auto [timed, cancel] = Context::withTimeout(Context::background(), 1h);
  cancel();
  // The wait returns because of the cancel, long before the hour is up, and the error must name
  // the cancel and not the deadline.
  ASSERT_TRUE(timed.waitFor(kDeadline));
  EXPECT_EQ(*timed.err(), ErrCanceled);
}

TEST(Context, ParentCancelledBeforeTheChildIsMadeGivesAnEndedChild) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(*child.err(), ErrCanceled);
}

TEST(Context, ChildrenKeepTheCaller) {
  Caller caller{501, 20, 4242};
  auto ctx = Context::background().withCaller(caller);
  auto [child, cancel] = Context::withCancel(ctx);
  ASSERT_TRUE(child.caller());
  EXPECT_EQ(child.caller()->pid, 4242u);
  EXPECT_EQ(child.caller()->uid, 501u);
  // withCaller() gives a new context and leaves the background one without a caller.
  EXPECT_FALSE(Context::background().caller());
}

}  // namespace
}  // namespace cofrix
