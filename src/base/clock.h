// Time as the program's long-lived state sees it: "now" for expiry
// instants, one-shot timers, and interruptible waits. Injectable, so expiry
// logic is tested by moving a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/duration.h"

namespace cofrix {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents a pending run; false when it already ran or was stopped.
  // Destroying a timer stops it too.
  virtual bool stop() = 0;
};

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Runs fn once, on a thread of the clock's, after d (at once if d <= 0).
  virtual std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;
  // Waits d; returns false early when stop is requested.
  virtual bool sleepFor(std::stop_token stop, Duration d) = 0;
};

// The real clock.
Clock& systemClock();

}  // namespace cofrix
