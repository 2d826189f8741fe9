/*
 * Counts the opens under way and, when shut, cancels them and waits for the count to reach zero.
 * Entering yields a Pass whose token ends with the caller's or the gate's. Destroying the Pass
 * counts it out through leave, which wakes the waiting shut.
 */
#include "fs/open_gate.h"

#include <cerrno>

namespace cofrix::fs {
namespace {

Error refused() { return Error::fromErrno(EACCES); }

}  // namespace

OpenGate::OpenGate() : OpenGate(Context::withCancel(Context::background())) {}

OpenGate::OpenGate(std::pair<Context, CancelFunc> shutting)
    : shutting_(std::move(shutting.first)), cancelShutting_(std::move(shutting.second)) {}

OpenGate::Pass::Pass(OpenGate* gate, const Context& parent, std::pair<Context, CancelFunc> own)
    : gate_(gate), parent_(parent), ctx_(std::move(own.first)), cancel_(std::move(own.second)) {
  onShut_ = gate->shutting_.onCancel([cancel = cancel_] { cancel(); });
}

OpenGate::Pass::~Pass() {
  // A moved-from Pass has no gate and must not be counted out twice.
  if (!gate_) return;
  onShut_.release();
  cancel_();
  gate_->leave();
}

Error OpenGate::Pass::failure(const Error& e) const {
  // The caller's own token still running: the gate ended the open's.
  return ctx_.done() && !parent_.done() ? refused() : e;
}

Result<OpenGate::Pass> OpenGate::enter(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (shut_) return fail(refused());
  ++inside_;
  return Pass(this, ctx, Context::withCancel(ctx));
}

void OpenGate::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) left_.notify_all();
}

bool OpenGate::shut(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  // Outside the lock: an open's own cancel steps run here.
  cancelShutting_();
  // With shut_ set, enter refuses everyone, so inside_ can only fall from here.
  std::unique_lock lock(mu_);
  return left_.wait_until(lock, deadline, [&] { return inside_ == 0; });
}

}  // namespace cofrix::fs
