// Polling with a deadline, for states that another thread reaches.
#pragma once

#include <chrono>
#include <thread>

namespace cofrix::testing {

// True as soon as pred() holds; false if it still does not at the deadline.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace cofrix::testing
