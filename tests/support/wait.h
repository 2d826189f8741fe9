// Polling with a deadline, for states that another thread or process reaches.
#pragma once

#include <chrono>
#include <thread>

namespace cofrix::testing {

// True as soon as pred() holds; false if it still does not at the deadline.
// Generous by default: only a broken implementation waits that long.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace cofrix::testing
