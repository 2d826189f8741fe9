/*
 * Tests the lock table that Storage keeps per path and the namespace lock above it. Helper threads
 * take locks that should block or overlap, and the main thread polls with eventually until a user
 * or waiter count shows that they have arrived, so the order of events doesn't rest on sleeps. An
 * open lock holds the namespace lock shared and then its path; a name change is refused at once
 * while an open is in its way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "test_vault.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

using cofrix::testing::eventually;
using testing::TestVault;

class PathLocksTest : public ::testing::Test {
 protected:
  TestVault vault;
  std::unique_ptr<Storage> storage = vault.load();
};

TEST_F(PathLocksTest, ReadersShareOneEntryThatGoesWithTheLastUser) {
  LockRelease a = storage->acquirePathLock("files/x", false);
  // Another spelling of the same key, on another thread: must not wait.
  std::atomic<bool> in = false, done = false;
  // The helper keeps b until done is set, so both shared locks are counted together. The check
  // below is an EXPECT because an early return would leave done false, and the destructor of the
  // jthread would then join forever.
  std::jthread second([&] {
    LockRelease b = storage->acquirePathLock("files/y/../x", false);
    in = true;
    while (!done) std::this_thread::yield();
  });
  EXPECT_TRUE(eventually([&] { return in.load(); }));
  EXPECT_EQ(storage->pathLockUsers("files/x"), 2);
  EXPECT_EQ(storage->pathLockUsers("files/other"), 0);
  done = true;
  a.release();
  second.join();
  // Read after the join, since b is released as the lambda returns.
  EXPECT_EQ(storage->pathLockUsers("files/x"), 0);
}

TEST_F(PathLocksTest, WriterWaitsForReadersAndExcludesEveryone) {
  std::mutex mu;
  std::vector<std::string> order;
  auto log = [&](std::string what) {
    std::lock_guard l(mu);
    order.push_back(std::move(what));
  };

  LockRelease reader = storage->acquirePathLock("files/x", false);
  std::jthread writer([&] {
    LockRelease w = storage->acquirePathLock("files/x", true);
    log("writer in");
    log("writer out");
  });
  // Waiters are counted as users: 2 is the reader that holds the lock plus the writer queued
  // behind it. Starting the late reader sooner could let it in ahead of the writer.
  EXPECT_TRUE(eventually([&] { return storage->pathLockUsers("files/x") == 2; }));
  std::jthread lateReader([&] {
    LockRelease r = storage->acquirePathLock("files/x", false);
    log("late reader");
  });
  // The late reader would fit beside the shared lock still held, yet it has to queue, because a
  // waiting writer goes first.
  EXPECT_TRUE(eventually([&] { return storage->pathLockUsers("files/x") == 3; }));
  // Other paths are not held up meanwhile.
  storage->acquirePathLock("files/y", true).release();

  // Logged before the release; afterwards the writer could log first and spoil the expected order.
  log("reader out");
  reader.release();
  writer.join();
  lateReader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"reader out", "writer in", "writer out", "late reader"}));
  EXPECT_EQ(storage->pathLockUsers("files/x"), 0);
  EXPECT_EQ(storage->pathLockUsers("files/y"), 0);
}

TEST_F(PathLocksTest, OpenLockHoldsTheNamespaceSharedUntilReleased) {
  LockRelease open = storage->acquireOpenLock("files/x", true);
  EXPECT_EQ(storage->pathLockUsers("files/x"), 1);
  EXPECT_FALSE(storage->namespaceLock().try_lock());
  // Opens of other files go on; they share the namespace lock.
  storage->acquireOpenLock("files/y", true).release();

  open.release();
  EXPECT_EQ(storage->pathLockUsers("files/x"), 0);
  // An ASSERT, since the unlock that follows is valid only if the lock was taken.
  ASSERT_TRUE(storage->namespaceLock().try_lock());
  storage->namespaceLock().unlock();
}

TEST_F(PathLocksTest, WaitingNamespaceWriterHoldsBackNewOpens) {
  LockRelease open = storage->acquireOpenLock("files/x", false);
  std::atomic<bool> exclusive = false;
  std::jthread unprotect([&] {
    storage->namespaceLock().lock();
    exclusive = true;
    storage->namespaceLock().unlock();
  });
  // The writer must be queued before the later open starts, or that open could rightly share the
  // lock.
  EXPECT_TRUE(eventually([&] { return storage->namespaceLock().waiting().writers == 1; }));
  std::atomic<bool> opened = false;
  std::jthread laterOpen([&] {
    LockRelease r = storage->acquireOpenLock("files/z", false);
    opened = true;
    // exclusive stays true once set, so this holds whenever the open gets in, provided that the
    // writer had its turn first.
    EXPECT_TRUE(exclusive.load()) << "the open got in ahead of the waiting writer";
  });
  EXPECT_TRUE(eventually([&] { return storage->namespaceLock().waiting().readers == 1; }));
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(storage->pathLockUsers("files/z"), 0) << "no path lock before the namespace lock";

  open.release();
  unprotect.join();
  laterOpen.join();
  EXPECT_TRUE(opened.load());
}

// A name change meets only opens of what it changes: the entry itself and,
// for a directory, everything below it.
TEST_F(PathLocksTest, NameChangesMeetOnlyTheEntriesTheyTouch) {
  struct Case {
    const char* open;
    const char* change;
    bool busy;
  };
  // Matching goes by whole path components: files/dx begins with the letters of files/d but is
  // neither that entry nor below it.
  const Case cases[] = {
      {"files/d/f", "files/d/f", true},  {"files/d/f", "files/d", true},
      {"files/d/e/f", "files/d", true},  {"files/d/f", "files/e", false},
      {"files/d/f", "files/dx", false},  {"files/d/f", "files/d/g", false},
      {"files/d", "files/d", true},      {"files/f", "files/f.swp", false},
  };
  for (const auto& c : cases) {
    LockRelease open = storage->acquireOpenLock(c.open, false);
    // The entry in question stands second, so the try must look past a first path that is free.
    const std::string paths[] = {"files/unrelated", c.change};
    EXPECT_EQ(storage->nameChangeUsers(std::span(paths).subspan(1)) > 0, c.busy)
        << c.open << " / " << c.change;
    auto names = storage->tryLockNameChange(paths);
    EXPECT_EQ(!names.has_value(), c.busy) << c.open << " / " << c.change;
  }
}

TEST_F(PathLocksTest, ANameChangeHoldsBackOpensBelowItAndTellsTheObserver) {
  std::vector<std::string> told;
  storage->observeNameChanges([&](std::span<const std::string> paths) {
    told.assign(paths.begin(), paths.end());
  });
  const std::string paths[] = {"files/d", "files/n"};
  auto names = storage->tryLockNameChange(paths);
  ASSERT_TRUE(names);
  EXPECT_EQ(told, (std::vector<std::string>{"files/d", "files/n"}));
  EXPECT_FALSE(storage->tryAcquireOpenLock("files/d/f", false));
  EXPECT_FALSE(storage->tryAcquireOpenLock("files/n", false));
  // The lock returned here is a temporary and is dropped at the end of the statement.
  EXPECT_TRUE(storage->tryAcquireOpenLock("files/e/f", true));
  names->release();
  EXPECT_TRUE(storage->tryAcquireOpenLock("files/d/f", true));

  // The unprotect engine holds every name.
  storage->namespaceLock().lock();
  EXPECT_FALSE(storage->tryLockNameChange(paths));
  storage->namespaceLock().unlock();
  EXPECT_TRUE(storage->tryLockNameChange(paths));
  EXPECT_EQ(storage->nameChangeUsers(paths), 0) << "nothing left in the lock table";
}

}  // namespace
}  // namespace cofrix::vault
