#include "base/rwlock.h"

#include <memory>
#include <stop_token>

namespace cofrix {

// Waits until pred holds; false when the token ended first. The token's
// callback only touches a stop source that it shares, never this lock,
// since it may still run after the wait has returned.
template <typename Pred>
bool RWLock::waitFor(std::unique_lock<std::mutex>& l, const Context* ctx, Pred pred) {
  if (!ctx) {
    cv_.wait(l, pred);
    return true;
  }
  auto stop = std::make_shared<std::stop_source>();
  CancelRegistration cancel = ctx->onCancel([stop] { stop->request_stop(); });
  if (stop->stop_requested()) return false;
  return cv_.wait(l, stop->get_token(), pred);
}

void RWLock::lock() {
  std::unique_lock l(mu_);
  ++waitingWriters_;
  waitFor(l, nullptr, [&] { return writerMayEnter(); });
  --waitingWriters_;
  writer_ = true;
}

Result<void> RWLock::lock(const Context& ctx) {
  std::unique_lock l(mu_);
  ++waitingWriters_;
  const bool got = waitFor(l, &ctx, [&] { return writerMayEnter(); });
  --waitingWriters_;
  if (!got) {
    l.unlock();
    // Readers held back by this waiter may go on now.
    cv_.notify_all();
    return fail(ctx.err().value_or(ErrCanceled));
  }
  writer_ = true;
  return {};
}

bool RWLock::try_lock() {
  std::lock_guard l(mu_);
  // A writer that already waits has earned its turn.
  if (!writerMayEnter() || waitingWriters_ > 0) return false;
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
  waitFor(l, nullptr, [&] { return readerMayEnter(); });
  --waitingReaders_;
  ++readers_;
}

Result<void> RWLock::lock_shared(const Context& ctx) {
  std::unique_lock l(mu_);
  ++waitingReaders_;
  const bool got = waitFor(l, &ctx, [&] { return readerMayEnter(); });
  --waitingReaders_;
  if (!got) return fail(ctx.err().value_or(ErrCanceled));
  ++readers_;
  return {};
}

bool RWLock::try_lock_shared() {
  std::lock_guard l(mu_);
  if (!readerMayEnter()) return false;
  ++readers_;
  return true;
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

int RWLock::readers() const {
  std::lock_guard l(mu_);
  return readers_;
}

}  // namespace cofrix
