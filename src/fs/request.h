// One FUSE request's side of serving: its token (carrying the caller, ended
// when the kernel interrupts it or the connection ends), its answers, and
// how it is run when it may wait.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <exception>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fs/session.h"

namespace cofrix::fs {

using serving::ServerState;

// The filesystem error number for an error (0 for none).
int errnoFromError(const std::optional<Error>& error);

inline ServerState& serverOf(fuse_req_t req) {
  return *static_cast<ServerState*>(fuse_req_userdata(req));
}

void replyError(fuse_req_t req, const Error& e);
void replyResult(fuse_req_t req, const Result<void>& r);

// One request's token: carries its caller and ends when the kernel
// interrupts the request (or the connection ends).
class Request {
 public:
  Request(ServerState& server, fuse_req_t req);
  ~Request() { disarm(); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const Context& ctx() const { return ctx_; }
  // For the reply, which frees the request: the interrupt hook goes first.
  fuse_req_t reply() {
    disarm();
    return req_;
  }
  void replyError(const Error& e);
  void replyResult(const Result<void>& r);

 private:
  static void interrupted(fuse_req_t, void* self);
  void disarm();

  ServerState& server_;
  fuse_req_t req_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::atomic<bool> interrupted_{false};
  bool armed_ = false;
};

// An exception must never cross libfuse's C frames (that would end the
// service): the request fails instead.
void replyFailure(ServerState& s, fuse_req_t req, const char* what);

template <auto Op>
struct Guarded;
template <typename... Args, void (*Op)(fuse_req_t, Args...)>
struct Guarded<Op> {
  static void call(fuse_req_t req, Args... args) noexcept {
    try {
      Op(req, args...);
    } catch (const std::exception& e) {
      replyFailure(serverOf(req), req, e.what());
    }
  }
};

void refuseWaiting(ServerState& s, fuse_req_t req);

// Runs a request that may wait on the waiting pool, so that it holds no
// request thread of libfuse while it waits.
template <typename Fn>
void offload(fuse_req_t req, Fn fn) {
  ServerState& s = serverOf(req);
  auto job = [&s, req, fn = std::move(fn)]() mutable noexcept {
    try {
      fn(s);
    } catch (const std::exception& e) {
      replyFailure(s, req, e.what());
    }
  };
  if (!s.pool.submit(std::move(job))) refuseWaiting(s, req);
}

}  // namespace cofrix::fs
