#include "base/rwlock.h"

namespace cofrix {

void RWLock::lock() {
  std::unique_lock l(mu_);
  ++waitingWriters_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

bool RWLock::try_lock() {
  std::lock_guard l(mu_);
  // A writer that already waits has earned its turn.
  if (writer_ || readers_ > 0 || waitingWriters_ > 0) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  {
    std::lock_guard l(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

void RWLock::lock_shared() {
  std::unique_lock l(mu_);
  ++waitingReaders_;
  cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
  --waitingReaders_;
  ++readers_;
}

void RWLock::unlock_shared() {
  bool last;
  {
    std::lock_guard l(mu_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

RWLock::Waiting RWLock::waiting() const {
  std::lock_guard l(mu_);
  return {waitingReaders_, waitingWriters_};
}

}  // namespace cofrix
