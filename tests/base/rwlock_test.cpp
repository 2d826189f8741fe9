/*
 * Checks who gets the reader-writer lock and in what order, using real threads. Tests hold the
 * lock, start threads that block on it, and poll the lock's count of waiters until they are queued
 * before going on. Without that step the order of arrival, and with it the expected log, would be
 * left to chance.
 */
#include "base/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace cofrix {
namespace {

using cofrix::testing::eventually;

// Records the order in which threads got the lock.
class Log {
 public:
  void add(std::string what) {
    std::lock_guard l(mu_);
    entries_.push_back(std::move(what));
  }
  // Hands out a copy made under the mutex, so a test can compare it while threads still add
  // entries.
  std::vector<std::string> entries() {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(RWLock, ReadersShareAndTryLockNeverWaits) {
  RWLock lock;
  lock.lock_shared();
  std::atomic<bool> secondIn = false, done = false;
  std::jthread second([&] {
    lock.lock_shared();
    secondIn = true;
    while (!done) std::this_thread::yield();
    lock.unlock_shared();
  });
  // An expectation that goes on after a failure is needed here: returning early would leave the
  // second thread spinning on done, and the jthread's join would not end.
  EXPECT_TRUE(eventually([&] { return secondIn.load(); }));
  EXPECT_FALSE(lock.try_lock());
  done = true;
  lock.unlock_shared();
  second.join();

  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(RWLock, WaitingWriterGoesBeforeNewReaders) {
  RWLock lock;
  Log log;
  lock.lock_shared();

  std::jthread writer([&] {
    lock.lock();
    log.add("writer");
    lock.unlock();
  });
  // The writer must be queued before the reader starts, or the reader could share the lock at
  // once.
  EXPECT_TRUE(eventually([&] { return lock.waiting().writers == 1; }));

  // Only a reader holds the lock, yet a new reader must queue behind the writer.
  std::jthread reader([&] {
    lock.lock_shared();
    log.add("reader");
    lock.unlock_shared();
  });
  EXPECT_TRUE(eventually([&] { return lock.waiting().readers == 1; }));
  EXPECT_FALSE(lock.try_lock()) << "a try must not overtake the waiting writer";
  EXPECT_TRUE(log.entries().empty());

  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"writer", "reader"}));
  EXPECT_EQ(lock.waiting().readers + lock.waiting().writers, 0);
}

TEST(RWLock, WriterExcludesReadersAndWritersUntilItUnlocks) {
  RWLock lock;
  Log log;
  lock.lock();
  log.add("holder");

  std::jthread reader([&] {
    lock.lock_shared();
    log.add("reader");
    lock.unlock_shared();
  });
  std::jthread writer([&] {
    lock.lock();
    log.add("writer");
    lock.unlock();
  });
  EXPECT_TRUE(eventually([&] {
    auto w = lock.waiting();
    return w.readers == 1 && w.writers == 1;
  }));
  EXPECT_EQ(log.entries(), std::vector<std::string>{"holder"});

  // Logged before the unlock, since a woken thread could otherwise get its entry in first.
  log.add("released");
  lock.unlock();
  reader.join();
  writer.join();
  // The waiting writer is served before the reader that waited with it.
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{"holder", "released", "writer", "reader"}));
}

}  // namespace
}  // namespace cofrix
