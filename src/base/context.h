// The cancellation token handed down with every filesystem request, prompt
// and background task. A token ends when its parent ends, when its own
// cancel step runs, or when its deadline passes; it also carries the FUSE
// caller of the request it belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace cofrix {

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

// The process that made a filesystem request.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
};

class Context;
namespace detail {
struct ContextState;
}

// Runs the cancel step of the token it was made with; cancelling twice is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its token when the scope ends, however it is left.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc cancel_;
};

// Unregisters its callback when destroyed (or released early). When the
// callback runs on another thread, waits for it to end, so that what it uses
// may go once this returns (release holding no lock the callback takes); a
// callback may release its own registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void release();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A token that never ends.
  static Context background();
  // A child token with its own cancel step.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child token that also ends when `timeout` has passed.
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);
  // The same token, carrying a FUSE caller record.
  Context withCaller(const Caller& caller) const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> err() const;
  // Waits up to `d` for the token to end; true when it has.
  bool waitFor(std::chrono::nanoseconds d) const;
  // Runs fn once when the token ends (at once, on this thread, if it already
  // has). fn may run on another thread and must not block for long.
  CancelRegistration onCancel(std::function<void()> fn) const;
  const std::optional<Caller>& caller() const { return caller_; }

 private:
  using State = detail::ContextState;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::optional<Caller> caller_;
};

}  // namespace cofrix
