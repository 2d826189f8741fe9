#include "fs/waiting_pool.h"

#include <chrono>
#include <exception>
#include <thread>

namespace cofrix::fs {
namespace {

using namespace std::chrono_literals;

// Threads kept after a burst, and how long a spare one lingers.
constexpr size_t kKeepIdle = 8;
constexpr auto kLinger = 10s;

}  // namespace

WaitingPool::~WaitingPool() { drain(); }

bool WaitingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (draining_) return false;
  if (idle_ <= jobs_.size()) {
    if (workers_.size() >= maxThreads_) return false;
    auto self = workers_.emplace(workers_.end());
    try {
      // Holding mu_, so the thread finds its own entry filled in.
      *self = std::thread([this, self] { work(self); });
    } catch (const std::exception&) {
      workers_.erase(self);
      // Out of threads for now: a refusal, never the end of the service.
      return false;
    }
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  joinFinished(lock);
  return true;
}

void WaitingPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void WaitingPool::work(Workers::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = wake_.wait_for(lock, kLinger, [&] { return !jobs_.empty() || draining_; });
    --idle_;
    if (jobs_.empty()) {
      if (draining_ || (!woke && idle_ >= kKeepIdle)) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  finished_.push_back(std::move(*self));
  workers_.erase(self);
  if (workers_.empty()) exited_.notify_all();
}

void WaitingPool::drain() {
  std::unique_lock lock(mu_);
  draining_ = true;
  wake_.notify_all();
  exited_.wait(lock, [&] { return workers_.empty(); });
  joinFinished(lock);
}

size_t WaitingPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace cofrix::fs
