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
  std::lock_guard lock(mu_);
  if (draining_) return false;
  if (idle_ <= jobs_.size()) {
    if (threads_ >= maxThreads_) return false;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception&) {
      // Out of threads for now: a refusal, never the end of the service.
      return false;
    }
    ++threads_;
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void WaitingPool::work() {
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
  if (--threads_ == 0) exited_.notify_all();
}

void WaitingPool::drain() {
  std::unique_lock lock(mu_);
  draining_ = true;
  wake_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

size_t WaitingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace cofrix::fs
