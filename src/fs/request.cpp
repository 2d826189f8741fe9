#include "fs/request.h"

#include <cerrno>

#include "access/volume.h"
#include "prompt/prompter.h"
#include "vault/storage.h"

namespace cofrix::fs {

int errnoFromError(const std::optional<Error>& error) {
  if (!error) return 0;
  if (error->is(vault::ErrIncorrectPassphrase) || error->is(prompt::ErrAuthorizationCancelled))
    return EACCES;
  if (error->is(vault::ErrFileTooLarge)) return EFBIG;
  if (error->is(vault::ErrIndexFull)) return ENOSPC;
  // A missing index entry is an inconsistency of the vault, not a missing
  // file the caller named.
  if (error->is(ErrNotExist)) return EIO;
  if (int n = error->errnum()) return n;
  return EIO;
}

void replyError(fuse_req_t req, const Error& e) { fuse_reply_err(req, errnoFromError(e)); }

void replyResult(fuse_req_t req, const Result<void>& r) {
  fuse_reply_err(req, r ? 0 : errnoFromError(r.error()));
}

Request::Request(ServerState& server, fuse_req_t req) : server_(server), req_(req) {
  auto [ctx, cancel] = Context::withCancel(server.requests);
  cancel_ = std::move(cancel);
  const fuse_ctx* caller = fuse_req_ctx(req);
  ctx_ = ctx.withCaller(Caller{caller->uid, caller->gid, static_cast<uint32_t>(caller->pid)});
  fuse_req_interrupt_func(req_, &Request::interrupted, this);
  armed_ = true;
}

void Request::replyError(const Error& e) {
  // The caller sees only "No space left on device"; the log says why.
  if (e.is(vault::ErrIndexFull)) server_.report(e.message());
  // The caller was interrupted, so its call ends the way interrupted calls do.
  const bool cut = interrupted_.load() && e.is(ErrCanceled);
  fuse_reply_err(reply(), cut ? EINTR : errnoFromError(e));
}

void Request::replyResult(const Result<void>& r) {
  if (r) {
    fuse_reply_err(reply(), 0);
  } else {
    replyError(r.error());
  }
}

void Request::interrupted(fuse_req_t, void* self) {
  auto* r = static_cast<Request*>(self);
  r->interrupted_.store(true);
  r->cancel_();
}

void Request::disarm() {
  // Taking the request's lock here also waits for a hook call in progress.
  if (armed_) fuse_req_interrupt_func(req_, nullptr, nullptr);
  armed_ = false;
}

void replyFailure(ServerState& s, fuse_req_t req, const char* what) {
  s.report(std::string("request failed: ") + what);
  fuse_reply_err(req, EIO);
}

void refuseWaiting(ServerState& s, fuse_req_t req) {
  if (!s.refusedWaiting.exchange(true)) {
    s.report("too many requests waiting at once; refusing more with EAGAIN");
  }
  fuse_reply_err(req, EAGAIN);
}

}  // namespace cofrix::fs
