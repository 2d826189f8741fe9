// A reader/writer lock in which a waiting writer blocks new readers, with
// non-waiting attempts and waits that end with their token. (std::shared_mutex
// on glibc lets a steady stream of readers starve a writer, and nothing of
// the standard library gives up a wait when a request is interrupted.)
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace cofrix {

class RWLock {
 public:
  void lock();
  // Fails at once when the lock is held or a writer is already waiting.
  bool try_lock();
  void unlock();
  void lock_shared();
  // Fails at once when a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

  // Wait as lock() and lock_shared() do, but give up with the token's error
  // once it ends; then nothing is held.
  Result<void> lock(const Context& ctx);
  Result<void> lock_shared(const Context& ctx);

  // Threads blocked in lock() and lock_shared(), so that tests and
  // diagnostics can see a waiter without sleeping.
  struct Waiting {
    int readers = 0;
    int writers = 0;
  };
  Waiting waiting() const;
  // Current shared holders.
  int readers() const;

 private:
  bool writerMayEnter() const { return !writer_ && readers_ == 0; }
  bool readerMayEnter() const { return !writer_ && waitingWriters_ == 0; }
  template <typename Pred>
  bool waitFor(std::unique_lock<std::mutex>& l, const Context* ctx, Pred pred);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;
  int waitingReaders_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace cofrix
