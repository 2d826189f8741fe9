// SIGINT, SIGTERM and SIGHUP delivered to one waiting thread instead of
// killing the process. Blocking starts on construction (threads made
// afterwards inherit it) and ends, with the waiter, on destruction.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace cofrix::cli {

class ShutdownSignals {
 public:
  // onSignal runs once, on the waiting thread, when the first signal arrives.
  static Result<std::unique_ptr<ShutdownSignals>> start(std::function<void(int)> onSignal);
  ~ShutdownSignals();

 private:
  ShutdownSignals() = default;
  void wait(std::function<void(int)> onSignal);

  sigset_t watched_{};
  sigset_t previous_{};
  std::atomic<bool> ending_{false};
  std::thread waiter_;
};

}  // namespace cofrix::cli
