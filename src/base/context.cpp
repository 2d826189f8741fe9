#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace cofrix {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback that runs now, and the thread that runs them: release()
  // waits for its callback unless it is called from that thread.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable callbackDone;
  // Keeps this token's link to its parent alive while the token lives.
  CancelRegistration parentLink;
  // Set once (under mu), while the token is made.
  std::unique_ptr<Timer> deadline;

  void cancel(const Error& why) {
    Timer* queued = nullptr;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      queued = deadline.get();
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    // Ended another way: the deadline need not stay queued.
    if (queued) queued->stop();
    runCallbacks();
  }

  // One at a time, so that a release can tell whether its callback runs.
  void runCallbacks() {
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      lock.unlock();
      node.mapped()();
      // What it holds goes before a waiting release returns.
      node = {};
      lock.lock();
      running = 0;
      callbackDone.notify_all();
    }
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
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->runner != std::this_thread::get_id())
      s->callbackDone.wait(lock, [&] { return s->running != id_; });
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
  auto timer = systemClock().newTimer([weak] {
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  Timer* deadline = timer.get();
  {
    // The parent may end the token meanwhile, and cancel() reads this.
    std::lock_guard lock(child.state_->mu);
    child.state_->deadline = std::move(timer);
    if (child.state_->err) return {child, cancel};
  }
  deadline->arm(timeout);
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
