// The libfuse low-level glue: requests in, node and handle operations,
// replies out; plus mounting, serving and unmounting.
#define FUSE_USE_VERSION 312
#include "fs/server.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/subprocess.h"
#include "base/unique_fd.h"
#include "fs/node_ops.h"
#include "fs/open_file.h"
#include "fs/waiting_pool.h"
#include "vault/storage.h"

namespace cofrix::fs {
namespace {

constexpr char kMountOptions[] = "default_permissions,fsname=cofrix,subtype=cofrix";
// Requests may wait for a path lock or a prompt; enough threads that the
// release which ends such a wait always finds one. Idle threads are kept:
// one that retires after a request would not report the end of serving.
constexpr unsigned kMaxThreads = 128;
// The largest read or write the kernel sends in one request. Every request
// thread keeps a receive buffer this large in use once a write filled it,
// so larger pieces (fewer requests) cost resident memory.
constexpr unsigned kMaxTransfer = 512u << 10;
// How often the end of the connection is looked for when nothing says so.
constexpr int kConnectionCheckMs = 100;
// Requests that wait at once (for a lock or a prompt) beyond which more are
// refused with EAGAIN; each waits on a thread of its own.
constexpr size_t kMaxWaiting = 1024;

// --- libfuse's own messages -------------------------------------------------

std::atomic<Logger*> gLogger{nullptr};
thread_local std::string* tCapture = nullptr;  // collects messages of a failing call
thread_local std::string tPending;             // a line not yet complete

std::string format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void routeLibraryLog(enum fuse_log_level, const char* fmt, va_list ap) {
  std::string text = format(fmt, ap);
  if (tCapture) {
    *tCapture += text;
    return;
  }
  Logger* log = gLogger.load();
  if (!log) {
    std::fputs(text.c_str(), stderr);
    return;
  }
  tPending += text;
  for (size_t nl; (nl = tPending.find('\n')) != std::string::npos;) {
    log->log(tPending.substr(0, nl));
    tPending.erase(0, nl + 1);
  }
}

// Collects what libfuse says while one call on this thread fails.
class LogCapture {
 public:
  LogCapture() { tCapture = &text_; }
  ~LogCapture() { tCapture = nullptr; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  Error error(std::string_view fallback) const {
    std::string_view t = text_;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
    if (t.starts_with("fuse: ")) t.remove_prefix(6);
    return Error(t.empty() ? std::string(fallback) : std::string(t));
  }

 private:
  std::string text_;
};

// --- the connection ---------------------------------------------------------

bool connectionEnded(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// A plain unmount, which the kernel refuses with EBUSY while the mount is in use.
Result<void> unmountPlain(const std::string& mountPoint) {
  if (::geteuid() == 0) {
    if (::umount2(mountPoint.c_str(), 0) == 0) return {};
    return failErrno("unmount " + mountPoint);
  }
  SubprocessOptions options;
  options.argv = {"fusermount3", "-u", mountPoint};
  auto run = runSubprocess(Context::background(), std::move(options));
  if (!run) return failWrap("unmount " + mountPoint, run.error());
  return {};
}

}  // namespace

namespace serving {

struct Listing {
  std::vector<DirEntry> entries;
  uint64_t self = 0;
  uint64_t parent = 0;
};

struct ServerState {
  ServerState(access::Volume& v, std::string mp, ServeOptions o)
      : volume(v), mountPoint(std::move(mp)), options(o), fs(v) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    requests = std::move(ctx);
    cancelRequests = std::move(cancel);
  }

  access::Volume& volume;
  const std::string mountPoint;
  const ServeOptions options;
  Filesystem fs;
  HandleTable<Listing> dirs;
  // Parent of every request's token; ended when the connection ends.
  Context requests = Context::background();
  CancelFunc cancelRequests;

  // Guards the session's device while it is open: unmount() uses it from
  // any thread, and run() closes it when serving has ended.
  std::mutex sessionMu;
  fuse_session* session = nullptr;
  int fd = -1;
  bool closed = false;  // the device is closed; nothing is served any more
  // Set when serving must end while the mount is still in use.
  std::atomic<bool> stopping{false};
  UniqueFd rootPath;  // the mount's root (O_PATH), for the request that wakes the loops
  UniqueFd wake;      // eventfd: look at the connection now
  std::atomic<bool> served{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> refusedWaiting{false};  // the pool's limit was reported
  // Last: its jobs use everything above, and it is drained before the
  // session they answer is destroyed.
  WaitingPool pool{kMaxWaiting};

  void report(const std::string& line) {
    if (options.log) options.log->log(line);
  }

  void wakeWatcher() {
    const uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
  }

  // Nothing more will come for the open handles: waiting requests end, and
  // handles give their locks back without storing anything.
  void connectionGone() {
    cancelRequests();
    for (auto& handle : fs.files().takeAll()) handle->abandon();
    dirs.takeAll();
    fs.openFilesChanged().notify();
  }

  // Every waiting request has ended, and no handle is left behind by one
  // that finished meanwhile.
  void endWaitingRequests() {
    connectionGone();
    pool.drain();
    connectionGone();
  }

  // Ends the request loops while the mount is still in use. Requests being
  // handled still answer; the loops take no new ones, and once they have
  // ended, run() closes the device (the kernel then fails whatever is left)
  // and unmounts.
  void stopServingLocked() {
    if (stopping.exchange(true)) return;
    rootPath = UniqueFd(::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    connectionGone();
    fuse_session_exit(session);
  }

  // A loop thread sees the end of serving only after its next request; the
  // watcher makes one with an attribute read that the kernel always sends.
  void pokeLoops() {
    UniqueFd root;
    {
      std::lock_guard lock(sessionMu);
      root = std::move(rootPath);
    }
    if (!root) return;
    struct statx stx;
    (void)::statx(root.get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx);
  }

  // After the loops: closes the device, which ends the connection, and
  // takes a mount that is still there away.
  void closeSession() {
    std::lock_guard lock(sessionMu);
    if (closed) return;
    closed = true;
    rootPath.reset();
    fuse_session_unmount(session);
  }

  void watchConnection() {
    pollfd p{wake.get(), POLLIN, 0};
    while (serving.load()) {
      int n = ::poll(&p, 1, kConnectionCheckMs);
      if (n > 0) {
        uint64_t count;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      if (stopping.load()) pokeLoops();
      {
        std::lock_guard lock(sessionMu);
        if (closed || !connectionEnded(fd)) continue;
      }
      // Requests waiting for a lock or a prompt must end too, or the loops
      // could not finish.
      connectionGone();
      return;
    }
  }
};

}  // namespace serving

struct Server::Impl : serving::ServerState {
  using ServerState::ServerState;
};

namespace {

using serving::Listing;
using serving::ServerState;

ServerState& serverOf(fuse_req_t req) {
  return *static_cast<ServerState*>(fuse_req_userdata(req));
}

void replyError(fuse_req_t req, const Error& e) {
  fuse_reply_err(req, vault::errnoFromError(e));
}

void replyResult(fuse_req_t req, const Result<void>& r) {
  fuse_reply_err(req, r ? 0 : vault::errnoFromError(r.error()));
}

// One request's token: carries its caller and ends when the kernel
// interrupts the request (or the connection ends).
class Request {
 public:
  Request(ServerState& server, fuse_req_t req) : req_(req) {
    auto [ctx, cancel] = Context::withCancel(server.requests);
    cancel_ = std::move(cancel);
    const fuse_ctx* caller = fuse_req_ctx(req);
    ctx_ = ctx.withCaller(Caller{caller->uid, caller->gid, static_cast<uint32_t>(caller->pid)});
    fuse_req_interrupt_func(req_, &Request::interrupted, this);
    armed_ = true;
  }
  ~Request() { disarm(); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const Context& ctx() const { return ctx_; }
  // For the reply, which frees the request: the interrupt hook goes first.
  fuse_req_t reply() {
    disarm();
    return req_;
  }
  void replyError(const Error& e) {
    // The caller was interrupted, so its call ends the way interrupted calls do.
    const bool cut = interrupted_.load() && e.is(ErrCanceled);
    fuse_reply_err(reply(), cut ? EINTR : vault::errnoFromError(e));
  }
  void replyResult(const Result<void>& r) {
    if (r) {
      fuse_reply_err(reply(), 0);
    } else {
      replyError(r.error());
    }
  }

 private:
  static void interrupted(fuse_req_t, void* self) {
    auto* r = static_cast<Request*>(self);
    r->interrupted_.store(true);
    r->cancel_();
  }
  void disarm() {
    // Taking the request's lock here also waits for a hook call in progress.
    if (armed_) fuse_req_interrupt_func(req_, nullptr, nullptr);
    armed_ = false;
  }

  fuse_req_t req_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::atomic<bool> interrupted_{false};
  bool armed_ = false;
};

// An exception must never cross libfuse's C frames (that would end the
// service): the request fails instead.
void replyFailure(ServerState& s, fuse_req_t req, const char* what) {
  s.report(std::string("request failed: ") + what);
  fuse_reply_err(req, EIO);
}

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
  if (s.pool.submit(std::move(job))) return;
  if (!s.refusedWaiting.exchange(true)) {
    s.report("too many requests waiting at once; refusing more with EAGAIN");
  }
  fuse_reply_err(req, EAGAIN);
}

fuse_entry_param entryParam(const Entry& entry) {
  fuse_entry_param e{};
  e.ino = entry.ino;
  e.generation = 0;
  e.attr = entry.attr;
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

void replyEntry(ServerState& s, fuse_req_t req, const Result<Entry>& entry) {
  if (!entry) return replyError(req, entry.error());
  fuse_entry_param e = entryParam(*entry);
  // A reply the kernel did not take leaves it without that reference.
  if (fuse_reply_entry(req, &e) != 0) s.fs.forget(entry->ino, 1);
}

int64_t toNanos(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

AttrChanges changesOf(const struct stat* attr, int toSet) {
  AttrChanges c;
  if (toSet & FUSE_SET_ATTR_MODE) c.mode = attr->st_mode & 07777;
  if (toSet & FUSE_SET_ATTR_UID) c.uid = attr->st_uid;
  if (toSet & FUSE_SET_ATTR_GID) c.gid = attr->st_gid;
  if (toSet & FUSE_SET_ATTR_SIZE) c.size = static_cast<uint64_t>(attr->st_size);
  if (toSet & FUSE_SET_ATTR_ATIME_NOW) c.atime = nowNanos();
  else if (toSet & FUSE_SET_ATTR_ATIME) c.atime = toNanos(attr->st_atim);
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) c.mtime = nowNanos();
  else if (toSet & FUSE_SET_ATTR_MTIME) c.mtime = toNanos(attr->st_mtim);
  return c;
}

// --- operations -------------------------------------------------------------

void opInit(void*, fuse_conn_info* conn) {
  // O_TRUNC reaches open, so a truncating open asks "truncate" once
  // instead of a size change followed by an open.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE);
  // Every read and write of a direct-I/O file is a request: larger pieces
  // mean fewer of them. libfuse caps this at its receive buffer.
  conn->max_write = kMaxTransfer;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ServerState& s = serverOf(req);
  replyEntry(s, req, s.fs.lookup(parent, name));
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  serverOf(req).fs.forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  ServerState& s = serverOf(req);
  for (size_t i = 0; i < count; ++i) s.fs.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  Result<struct stat> attr = fail(Error::fromErrno(EBADF));
  if (fi) {
    if (auto handle = s.fs.files().get(fi->fh)) attr = handle->getattr();
  } else {
    attr = s.fs.getattr(ino);
  }
  if (!attr) return replyError(req, attr.error());
  fuse_reply_attr(req, &*attr, 0);
}

void setattrOn(ServerState& s, fuse_req_t req, fuse_ino_t ino, const AttrChanges& changes,
               std::optional<uint64_t> fh) {
  Request r(s, req);
  std::shared_ptr<OpenFile> handle;
  if (fh && !(handle = s.fs.files().get(*fh))) return r.replyError(Error::fromErrno(EBADF));
  auto attr = s.fs.setattr(r.ctx(), ino, changes, handle);
  if (!attr) return r.replyError(attr.error());
  fuse_reply_attr(r.reply(), &*attr, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* in, int toSet, fuse_file_info* fi) {
  const AttrChanges changes = changesOf(in, toSet);
  const std::optional<uint64_t> fh = fi ? std::optional<uint64_t>(fi->fh) : std::nullopt;
  // Only a size change by path may wait (for authorization, or for an open
  // on its way); everything else is answered at once.
  if (fh || !changes.size) return setattrOn(serverOf(req), req, ino, changes, fh);
  offload(req, [req, ino, changes](ServerState& s) { setattrOn(s, req, ino, changes, {}); });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto entries = s.fs.list(ino);
  if (!entries) return replyError(req, entries.error());
  auto listing = std::make_shared<Listing>();
  listing->entries = std::move(*entries);
  listing->self = ino;
  listing->parent = kRootInode;
  if (auto at = s.fs.inodes().locate(ino); at && !at->relative.empty()) {
    const std::string up = path::dir(at->relative);
    if (up != ".") listing->parent = stableInode(virtualPathOf(up));
  }
  fi->fh = s.dirs.add(std::move(listing));
  if (fuse_reply_open(req, fi) != 0) s.dirs.take(fi->fh);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto listing = s.dirs.get(fi->fh);
  if (!listing) return (void)fuse_reply_err(req, EBADF);
  std::vector<char> buf(size);
  size_t used = 0;
  // Offsets 0 and 1 are "." and ".."; entry i sits at offset i + 2.
  const size_t total = listing->entries.size() + 2;
  for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < total; ++i) {
    struct stat st {};
    std::string_view name;
    if (i < 2) {
      name = i == 0 ? "." : "..";
      st.st_ino = i == 0 ? listing->self : listing->parent;
      st.st_mode = S_IFDIR;
    } else {
      const DirEntry& e = listing->entries[i - 2];
      name = e.name;
      // A zero number would make the C library skip the entry.
      st.st_ino = e.ino;
      st.st_mode = e.isDir ? S_IFDIR : S_IFREG;
    }
    const std::string nameText(name);
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, nameText.c_str(), &st,
                                    static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  serverOf(req).dirs.take(fi->fh);
  fuse_reply_err(req, 0);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  offload(req, [req, parent, name = std::string(name), mode](ServerState& s) {
    Request r(s, req);
    auto entry = s.fs.mkdir(r.ctx(), parent, name, mode);
    if (!entry) return r.replyError(entry.error());
    replyEntry(s, r.reply(), entry);
  });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  offload(req, [req, parent, name = std::string(name)](ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.unlink(r.ctx(), parent, name));
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  offload(req, [req, parent, name = std::string(name)](ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.rmdir(r.ctx(), parent, name));
  });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
  offload(req, [req, parent, name = std::string(name), newParent, newName = std::string(newName),
                flags](ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.rename(r.ctx(), parent, name, newParent, newName, flags));
  });
}

void opNotSupported(fuse_req_t req) { fuse_reply_err(req, ENOTSUP); }
void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { opNotSupported(req); }
void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { opNotSupported(req); }
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { opNotSupported(req); }
void opReadlink(fuse_req_t req, fuse_ino_t) { opNotSupported(req); }

// The kernel never learns of a handle whose open reply failed, so it will
// never release it either.
void replyOpen(ServerState& s, fuse_req_t req, fuse_file_info fi,
               std::unique_ptr<OpenFile> handle) {
  fi.direct_io = 1;
  fi.keep_cache = 0;
  // A reader stores nothing, so its close needs no flush; that also spares
  // the kernel's inode lock, which a truncate waiting for readers holds.
  fi.noflush = handle->writable() ? 0 : 1;
  fi.fh = s.fs.addHandle(std::shared_ptr<OpenFile>(std::move(handle)));
  if (fuse_reply_open(req, &fi) != 0) s.fs.abandonHandle(fi.fh);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  {
    // Most opens need neither to wait for a lock nor to ask: those are
    // answered here, the rest on the waiting pool.
    Request r(s, req);
    auto handle = s.fs.open(r.ctx(), ino, fi->flags, access::Wait::kNever);
    if (handle) return replyOpen(s, r.reply(), *fi, std::move(*handle));
    if (!handle.error().is(access::ErrWouldWait)) return r.replyError(handle.error());
  }
  offload(req, [req, ino, fi = *fi](ServerState& s) {
    Request r(s, req);
    auto handle = s.fs.open(r.ctx(), ino, fi.flags);
    if (!handle) return r.replyError(handle.error());
    replyOpen(s, r.reply(), fi, std::move(*handle));
  });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  offload(req, [req, parent, name = std::string(name), mode, fi = *fi](ServerState& s) mutable {
    Request r(s, req);
    auto created = s.fs.create(r.ctx(), parent, name, fi.flags, mode & 07777);
    if (!created) return r.replyError(created.error());
    auto& [entry, handle] = *created;
    fi.direct_io = 1;
    fi.keep_cache = 0;
    fi.fh = s.fs.addHandle(std::shared_ptr<OpenFile>(std::move(handle)));
    fuse_entry_param e = entryParam(entry);
    if (fuse_reply_create(r.reply(), &e, &fi) != 0) {
      s.fs.forget(entry.ino, 1);
      s.fs.abandonHandle(fi.fh);
    }
  });
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto handle = s.fs.files().get(fi->fh);
  if (!handle) return (void)fuse_reply_err(req, EBADF);
  // Replied from inside, straight from the guarded buffer.
  auto r = handle->read(off, size, [&](std::span<const uint8_t> bytes) {
    fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  if (!r) replyError(req, r.error());
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto handle = s.fs.files().get(fi->fh);
  Result<size_t> written = fail(Error::fromErrno(EBADF));
  if (handle) {
    written = handle->write({reinterpret_cast<const uint8_t*>(buf), size}, off);
  }
  // The plaintext also sits in libfuse's receive buffer, which is ours to
  // clear once the handler is done with it.
  wipe(const_cast<char*>(buf), size);
  if (!written) return replyError(req, written.error());
  fuse_reply_write(req, *written);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto handle = serverOf(req).fs.files().get(fi->fh);
  if (!handle) return (void)fuse_reply_err(req, EBADF);
  replyResult(req, handle->flush());
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  auto handle = serverOf(req).fs.files().get(fi->fh);
  if (!handle) return (void)fuse_reply_err(req, EBADF);
  replyResult(req, handle->fsync());
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  std::string path;
  Result<void> released = s.fs.releaseHandle(fi->fh, &path);
  // Nobody is left to tell: the kernel ignores what release returns.
  if (!released) s.report("store " + path + ": " + released.error().message());
  replyResult(req, released);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int) {
  offload(req, [req, ino, name = std::string(name), value = std::string(value, size)](
                   ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.setxattr(r.ctx(), ino, name, value));
  });
}

void opGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENODATA); }

void opListxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, 0);
  } else {
    fuse_reply_buf(req, nullptr, 0);
  }
}

void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENODATA); }

void opStatfs(fuse_req_t req, fuse_ino_t) {
  auto st = serverOf(req).fs.statfs();
  if (!st) return replyError(req, st.error());
  fuse_reply_statfs(req, &*st);
}

fuse_lowlevel_ops makeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = &Guarded<opLookup>::call;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = &Guarded<opGetattr>::call;
  ops.setattr = &Guarded<opSetattr>::call;
  ops.readlink = &Guarded<opReadlink>::call;
  ops.mknod = &Guarded<opMknod>::call;
  ops.mkdir = &Guarded<opMkdir>::call;
  ops.unlink = &Guarded<opUnlink>::call;
  ops.rmdir = &Guarded<opRmdir>::call;
  ops.symlink = &Guarded<opSymlink>::call;
  ops.rename = &Guarded<opRename>::call;
  ops.link = &Guarded<opLink>::call;
  ops.open = &Guarded<opOpen>::call;
  ops.read = &Guarded<opRead>::call;
  ops.write = &Guarded<opWrite>::call;
  ops.flush = &Guarded<opFlush>::call;
  ops.release = &Guarded<opRelease>::call;
  ops.fsync = &Guarded<opFsync>::call;
  ops.opendir = &Guarded<opOpendir>::call;
  ops.readdir = &Guarded<opReaddir>::call;
  ops.releasedir = &Guarded<opReleasedir>::call;
  ops.statfs = &Guarded<opStatfs>::call;
  ops.setxattr = &Guarded<opSetxattr>::call;
  ops.getxattr = &Guarded<opGetxattr>::call;
  ops.listxattr = &Guarded<opListxattr>::call;
  ops.removexattr = &Guarded<opRemovexattr>::call;
  ops.create = &Guarded<opCreate>::call;
  return ops;
}

const fuse_lowlevel_ops kOps = makeOps();

}  // namespace

Result<std::unique_ptr<Server>> Server::mount(access::Volume& volume, const std::string& mountPoint,
                                              ServeOptions options) {
  const std::string prefix = "mount cofrix at " + mountPoint;
  static std::once_flag routed;
  std::call_once(routed, [] { fuse_set_log_func(routeLibraryLog); });
  if (options.log) gLogger.store(options.log);

  struct stat st;
  if (::stat(mountPoint.c_str(), &st) != 0) {
    return failWrap(prefix, Error::fromErrno(errno, "stat " + mountPoint));
  }
  if (!S_ISDIR(st.st_mode)) return failWrap(prefix, Error::fromErrno(ENOTDIR, mountPoint));

  auto impl = std::make_unique<Impl>(volume, mountPoint, options);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return failWrap(prefix, Error::fromErrno(errno, "eventfd"));
  impl->wake = UniqueFd(wake);

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  struct ArgsOwner {
    fuse_args* a;
    ~ArgsOwner() { fuse_opt_free_args(a); }
  } argsOwner{&args};
  for (const char* arg : {"cofrix", "-o", kMountOptions}) {
    if (fuse_opt_add_arg(&args, arg) != 0) return failWrap(prefix, Error::fromErrno(ENOMEM));
  }
  if (options.debug && fuse_opt_add_arg(&args, "-d") != 0) {
    return failWrap(prefix, Error::fromErrno(ENOMEM));
  }

  LogCapture capture;
  impl->session = fuse_session_new(&args, &kOps, sizeof kOps, static_cast<ServerState*>(impl.get()));
  if (!impl->session) return failWrap(prefix, capture.error("cannot start a FUSE session"));
  if (fuse_session_mount(impl->session, mountPoint.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    impl->session = nullptr;
    return failWrap(prefix, capture.error("cannot mount"));
  }
  impl->fd = fuse_session_fd(impl->session);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  Impl& s = *impl_;
  s.endWaitingRequests();
  if (s.session) {
    // Leaves a mount the kernel already ended alone; otherwise closing the
    // device ends the connection before the lazy unmount, so nothing waits.
    s.closeSession();
    fuse_session_destroy(s.session);
  }
  if (s.options.log) {
    Logger* mine = s.options.log;
    gLogger.compare_exchange_strong(mine, nullptr);
  }
}

Result<void> Server::run() {
  Impl& s = *impl_;
  if (s.served.exchange(true)) return fail("cofrix at " + s.mountPoint + " is already served");
  s.serving.store(true);
  std::thread watcher([&s] { s.watchConnection(); });

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, kMaxThreads);
  const int rc = fuse_session_loop_mt(s.session, config);
  fuse_loop_cfg_destroy(config);

  // No one reads the device any more: closing it now means nothing that
  // still uses the mount waits for answers (the watcher's wake-up included).
  s.serving.store(false);
  // Waiting requests end and answer first: an answer written after the
  // device is closed could reach another file that reused its number.
  s.endWaitingRequests();
  s.closeSession();
  s.wakeWatcher();
  watcher.join();
  s.connectionGone();
  if (rc < 0) return failWrap("serve cofrix at " + s.mountPoint, Error::fromErrno(-rc));
  return {};
}

Result<void> Server::unmount() {
  Impl& s = *impl_;
  std::lock_guard lock(s.sessionMu);
  if (s.closed || s.stopping.load() || connectionEnded(s.fd)) {
    s.wakeWatcher();
    return {};
  }
  auto unmounted = unmountPlain(s.mountPoint);
  if (unmounted && connectionEnded(s.fd)) {
    s.wakeWatcher();
    return {};
  }
  // In use (or not unmountable): serving ends anyway, and the mount goes
  // when run() closes the session.
  s.stopServingLocked();
  s.wakeWatcher();
  if (!unmounted && unmounted.error().errnum() == EBUSY) return {};
  return unmounted;
}

}  // namespace cofrix::fs
