// Time as the program's long-lived state sees it: "now" for expiry
// instants, timers, and interruptible waits. Injectable, so expiry logic is
// tested by moving a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/duration.h"

namespace cofrix {

class Timer {
 public:
  // Stops it, and waits for its callback if that runs, except on the
  // clock's thread: a callback may destroy its own timer.
  virtual ~Timer() = default;
  // Due once, d from now (at once if d <= 0), in place of an earlier
  // arming. Armed while its callback runs, it runs again.
  virtual void arm(Duration d) = 0;
  // Prevents a pending run; false when none was pending. Never waits.
  virtual bool stop() = 0;
};

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // A timer whose fn runs on the clock's thread each time it falls due;
  // not armed yet. One thread serves every timer of the clock.
  virtual std::unique_ptr<Timer> newTimer(std::function<void()> fn) = 0;
  // A timer armed once: fn runs after d.
  std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) {
    auto timer = newTimer(std::move(fn));
    timer->arm(d);
    return timer;
  }
  // Waits d; returns false early when stop is requested.
  virtual bool sleepFor(std::stop_token stop, Duration d) = 0;
};

// The real clock.
Clock& systemClock();

}  // namespace cofrix
