// A counter of events that threads can wait on: read it, check the state it
// guards, and if that is not yet good, wait for the count to move on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace cofrix {

class EventCount {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  uint64_t current() const;
  void notify();
  // True once the count differs from `seen`, false at the deadline; the
  // token's error when it ends first.
  Result<bool> waitPast(const Context& ctx, uint64_t seen, Deadline deadline = Deadline::max());

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t count_ = 0;
};

}  // namespace cofrix
