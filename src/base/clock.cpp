#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cofrix {
namespace {

// Shared with the timer's thread, which may outlive the Timer object when
// the timer is destroyed from inside its own callback.
struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool started = false;
};

class SystemTimer final : public Timer {
 public:
  SystemTimer(Clock::Instant deadline, std::function<void()> fn)
      : state_(std::make_shared<TimerState>()) {
    thread_ = std::thread([state = state_, deadline, fn = std::move(fn)] {
      {
        std::unique_lock lock(state->mu);
        if (state->cv.wait_until(lock, deadline, [&] { return state->stopped; })) return;
        state->started = true;
      }
      fn();
    });
  }

  ~SystemTimer() override {
    stop();
    if (!thread_.joinable()) return;
    // A callback that destroys its own timer cannot wait for itself; the
    // thread ends as soon as the callback returns.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }

  bool stop() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped || state_->started) return false;
      state_->stopped = true;
    }
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<TimerState> state_;
  std::thread thread_;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(deadlineAfter(d), std::move(fn));
  }

  bool sleepFor(std::stop_token stop, Duration d) override {
    if (d > Duration::zero()) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, deadlineAfter(d), [] { return false; });
    }
    return !stop.stop_requested();
  }

 private:
  Instant deadlineAfter(Duration d) const {
    Instant start = now();
    if (d <= Duration::zero()) return start;
    if (d > Instant::max() - start) return Instant::max();
    return start + d;
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace cofrix
