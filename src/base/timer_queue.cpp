/*
 * Runs callbacks at their due times on one thread, which sleeps until the earliest entry of due_,
 * a set ordered by instant and then id. timers_ owns the callbacks, and mu_ guards both containers
 * and running_. changed_ serves two kinds of waiter: the thread, watching for a new front entry,
 * and remove(), watching for a callback to end. Callbacks run with mu_ released, so they may call
 * the queue themselves.
 */
#include "base/timer_queue.h"

namespace cofrix {

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu_);
    due_.clear();
  }
  thread_.request_stop();
  // Joined without mu_, which run() must take again before it can return.
  if (thread_.joinable()) thread_.join();
}

TimerQueue::Id TimerQueue::add(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const Id id = nextId_++;
  timers_.emplace(id, Entry{std::move(fn)});
  return id;
}

void TimerQueue::arm(Id id, Instant when) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Must come before due is overwritten: the old instant is part of the key that finds the entry
  // in due_.
  unqueueLocked(id, it->second);
  it->second.due = when;
  it->second.armed = true;
  due_.emplace(when, id);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  changed_.notify_all();
}

bool TimerQueue::disarm(Id id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end() || !it->second.armed) return false;
  unqueueLocked(id, it->second);
  return true;
}

void TimerQueue::remove(Id id) {
  std::function<void()> fn;  // destroyed unlocked: what it holds may use the queue
  std::unique_lock lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  unqueueLocked(id, it->second);
  // On the queue's own thread this wait would be for the very callback that is calling, and would
  // never end.
  if (std::this_thread::get_id() != thread_.get_id())
    changed_.wait(lock, [&] { return running_ != id; });
  // The wait released mu_, so the callback or another thread may have removed the timer already.
  it = timers_.find(id);
  if (it == timers_.end()) return;
  fn = std::move(it->second.fn);
  timers_.erase(it);
  lock.unlock();
}

bool TimerQueue::threadStarted() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void TimerQueue::unqueueLocked(Id id, Entry& entry) {
  if (entry.armed) due_.erase({entry.due, id});
  entry.armed = false;
}

void TimerQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto [when, id] = *due_.begin();
    if (std::chrono::steady_clock::now() < when) {
      // Wakes early when the front changes: if the thread waits for a timer due in 10 s and
      // another is armed for 2 s, the loop starts over with the new one.
      changed_.wait_until(lock, stop, when,
                          [&] { return due_.empty() || *due_.begin() != std::pair(when, id); });
      continue;
    }
    Entry& entry = timers_.at(id);
    // Taken out of due_ before the call, so an arming made while the callback runs stays queued.
    unqueueLocked(id, entry);
    // Moved out while it runs: the callback may remove its own timer.
    std::function<void()> fn = std::move(entry.fn);
    running_ = id;
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    changed_.notify_all();
    // Looked up anew, because entry may dangle once mu_ has been released. Putting fn back lets
    // the timer be armed again.
    if (auto it = timers_.find(id); it != timers_.end()) {
      it->second.fn = std::move(fn);
    } else {
      // It removed its own timer: what it holds may use the queue.
      lock.unlock();
      fn = nullptr;
      lock.lock();
    }
  }
}

}  // namespace cofrix
