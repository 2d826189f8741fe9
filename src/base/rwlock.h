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
  bool try_lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace cofrix
