// A reader/writer lock in which a waiting writer blocks new readers, with a
// non-waiting exclusive attempt. (std::shared_mutex on glibc lets a steady
// stream of readers starve a writer.)
#pragma once

#include <condition_variable>
#include <mutex>

namespace cofrix {

class RWLock {
 public:
  void lock();
  // Fails at once when the lock is held or a writer is already waiting.
  bool try_lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Threads blocked in lock() and lock_shared(), so that tests and
  // diagnostics can see a waiter without sleeping.
  struct Waiting {
    int readers = 0;
    int writers = 0;
  };
  Waiting waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingReaders_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace cofrix
