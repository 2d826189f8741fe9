/*
 * Implements the real clock on the steady clock, so changes to the wall time move no deadline.
 * Timers are entries in the clock's one queue, armed with absolute instants; sleepFor bypasses the
 * queue and blocks its own thread.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

#include "base/timer_queue.h"

namespace cofrix {
namespace {

Clock::Instant deadlineAfter(Duration d) {
  const Clock::Instant start = std::chrono::steady_clock::now();
  if (d <= Duration::zero()) return start;
  // Compares with the room left, because start + d could overflow; a huge duration becomes the
  // latest instant.
  if (d > Clock::Instant::max() - start) return Clock::Instant::max();
  return start + d;
}

class SystemTimer final : public Timer {
 public:
  SystemTimer(TimerQueue& queue, std::function<void()> fn)
      : queue_(queue), id_(queue.add(std::move(fn))) {}
  ~SystemTimer() override { queue_.remove(id_); }

  void arm(Duration d) override { queue_.arm(id_, deadlineAfter(d)); }
  bool stop() override { return queue_.disarm(id_); }

 private:
  TimerQueue& queue_;
  const TimerQueue::Id id_;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> newTimer(std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(queue_, std::move(fn));
  }

  bool sleepFor(std::stop_token stop, Duration d) override {
    if (d > Duration::zero()) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false, so spurious wakeups are ignored and only the deadline or a
      // stop request ends the wait.
      cv.wait_until(lock, stop, deadlineAfter(d), [] { return false; });
    }
    return !stop.stop_requested();
  }

 private:
  TimerQueue queue_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace cofrix
