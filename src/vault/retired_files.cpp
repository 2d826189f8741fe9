/*
 * Hands descriptors through a locked queue to one background thread, started on first use, which
 * closes them in order.
 */
#include "vault/retired_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace cofrix::vault {

RetiredFiles::~RetiredFiles() {
  if (closer_.joinable()) {
    closer_.request_stop();
    closer_.join();
  }
  // The deque's descriptors close with it.
}

void RetiredFiles::add(UniqueFd fd) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fd));
  if (!closer_.joinable()) {
    closer_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ready_.notify_one();
}

void RetiredFiles::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // After a stop request the wait still returns true while descriptors remain, so the queue is
  // drained before the thread ends.
  while (ready_.wait(lock, stop, [this] { return !queue_.empty(); })) {
    UniqueFd fd = std::move(queue_.front());
    queue_.pop_front();
    // Closing may be slow, so add() must not wait for it.
    lock.unlock();
    fd.reset();
    lock.lock();
  }
}

UniqueFd holdIfLarge(int dir, const std::string& name) {
  constexpr off_t kLarge = 1 << 20;
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLarge) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace cofrix::vault
