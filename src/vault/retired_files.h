// Closes the last descriptors of replaced encrypted files off the caller's
// thread: freeing a large file's blocks takes milliseconds that a flush need
// not wait for.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace cofrix::vault {

class RetiredFiles {
 public:
  RetiredFiles() = default;
  // Closes whatever is still waiting.
  ~RetiredFiles();
  RetiredFiles(const RetiredFiles&) = delete;
  RetiredFiles& operator=(const RetiredFiles&) = delete;

  void add(UniqueFd fd);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<UniqueFd> queue_;
  std::jthread closer_;  // started by the first add
};

// The descriptor to hand to RetiredFiles before `name` in `dir` is replaced, when the
// file is large enough for its freeing to matter; empty otherwise.
UniqueFd holdIfLarge(int dir, const std::string& name);

}  // namespace cofrix::vault
