#include "base/event_count.h"

#include <memory>
#include <stop_token>

namespace cofrix {

uint64_t EventCount::current() const {
  std::lock_guard l(mu_);
  return count_;
}

void EventCount::notify() {
  {
    std::lock_guard l(mu_);
    ++count_;
  }
  cv_.notify_all();
}

Result<bool> EventCount::waitPast(const Context& ctx, uint64_t seen, Deadline deadline) {
  // The token's callback touches only the shared stop source: it may run
  // after this wait has returned.
  auto stop = std::make_shared<std::stop_source>();
  CancelRegistration cancel = ctx.onCancel([stop] { stop->request_stop(); });
  std::unique_lock l(mu_);
  auto moved = [&] { return count_ != seen; };
  bool done = deadline == Deadline::max() ? cv_.wait(l, stop->get_token(), moved)
                                          : cv_.wait_until(l, stop->get_token(), deadline, moved);
  if (done) return true;
  if (stop->stop_requested()) return fail(ctx.err().value_or(ErrCanceled));
  return false;
}

}  // namespace cofrix
