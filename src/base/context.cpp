#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace cofrix {

// What a deadline's timer thread shares with its token: woken early when the
// token ends for another reason, so no thread waits out a long deadline.
struct TimerWake {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
};

namespace detail {

struct ContextState {
  ~ContextState() {
    // The timer thread may hold the last reference; it cannot join itself.
    if (timer.joinable() && timer.get_id() == std::this_thread::get_id()) timer.detach();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Keeps this token's link to its parent alive while the token lives.
  CancelRegistration parentLink;
  std::shared_ptr<TimerWake> timerWake;
  std::jthread timer;

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    std::shared_ptr<TimerWake> wake;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      wake = timerWake;
    }
    cv.notify_all();
    if (wake) {
      std::lock_guard lock(wake->mu);
      wake->ended = true;
      wake->cv.notify_all();
    }
    for (auto& [id, fn] : run) fn();
  }
};

}  // namespace detail

using State = detail::ContextState;

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrCanceled);
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::release() {
  if (auto s = state_.lock(); s && id_) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  state->parentLink = parent.onCancel([weak, parent = parent.state_.get()] {
    if (auto s = weak.lock()) s->cancel(*parent->err);
  });
  Context child(state);
  child.caller_ = parent.caller_;
  return {child, CancelFunc(state)};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout) {
  auto [child, cancel] = withCancel(parent);
  std::weak_ptr<State> weak = child.state_;
  auto wake = std::make_shared<TimerWake>();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(child.state_->mu);
    child.state_->timerWake = wake;
    if (child.state_->err) wake->ended = true;
  }
  child.state_->timer = std::jthread([weak, wake, deadline](std::stop_token stop) {
    std::unique_lock lock(wake->mu);
    bool ended = wake->cv.wait_until(lock, stop, deadline, [&] { return wake->ended; });
    lock.unlock();
    if (ended || stop.stop_requested()) return;
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  return {child, cancel};
}

Context Context::withCaller(const Caller& caller) const {
  Context c = *this;
  c.caller_ = caller;
  return c;
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace cofrix
