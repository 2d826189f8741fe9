// SIGINT and SIGTERM delivered to one waiting thread instead of killing the
// process. Blocking starts on construction (threads made afterwards inherit
// it) and ends, with the waiter, on destruction.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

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
  UniqueFd signals_;
  UniqueFd stop_;
  std::thread waiter_;
};

}  // namespace cofrix::cli
