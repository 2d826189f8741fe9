// Threads for requests that may wait: for a path lock, for the namespace
// lock, or for the user to answer a prompt. Such a request runs here, off
// libfuse's request threads, so that however many of them wait, the release
// that ends a wait and every unrelated request still find a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace cofrix::fs {

class WaitingPool {
 public:
  explicit WaitingPool(size_t maxThreads) : maxThreads_(maxThreads) {}
  // Waits for every job (drain()) and joins every thread.
  ~WaitingPool();
  WaitingPool(const WaitingPool&) = delete;
  WaitingPool& operator=(const WaitingPool&) = delete;

  // False when the job was not taken: every thread is busy and no further
  // one may or could be started, or the pool is draining.
  bool submit(std::function<void()> job);
  // Takes no more jobs and returns once every taken one has finished.
  void drain();

  size_t threads() const;

 private:
  using Workers = std::list<std::thread>;
  void work(Workers::iterator self);
  // Joins the threads that left: each is past its last use of the pool.
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> jobs_;
  Workers workers_;                   // running
  std::vector<std::thread> finished_;  // left their loop, not joined yet
  size_t idle_ = 0;
  bool draining_ = false;
};

}  // namespace cofrix::fs
