// Mounting, serving and unmounting one mount with libfuse's low-level API.
#define FUSE_USE_VERSION 312
#include "fs/server.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <thread>

#include "fs/library_log.h"
#include "fs/operations.h"
#include "fs/session.h"
#include "host/mount_table.h"

namespace cofrix::fs {
namespace {

using serving::ServerState;

constexpr char kMountOptions[] = "default_permissions,fsname=cofrix,subtype=cofrix";
// Requests that wait do so on the waiting pool, not here. Idle threads are
// kept: one that retires after a request would not report the end of serving.
constexpr unsigned kMaxThreads = 128;

}  // namespace

struct Server::Impl : serving::ServerState {
  using ServerState::ServerState;
};

Result<std::unique_ptr<Server>> Server::mount(access::Volume& volume, const std::string& mountPoint,
                                              ServeOptions options) {
  const std::string prefix = "mount cofrix at " + mountPoint;
  routeLibraryLog(options.log);

  struct stat st;
  if (::stat(mountPoint.c_str(), &st) != 0) {
    return failWrap(prefix, Error::fromErrno(errno, "stat " + mountPoint));
  }
  if (!S_ISDIR(st.st_mode)) return failWrap(prefix, Error::fromErrno(ENOTDIR, mountPoint));

  auto impl = std::make_unique<Impl>(volume, mountPoint, options);
  impl->wake = TRY_WRAP(Wakeup::create(), prefix);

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
  const fuse_lowlevel_ops& ops = lowLevelOperations();
  impl->session = fuse_session_new(&args, &ops, sizeof ops, static_cast<ServerState*>(impl.get()));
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
  stopRoutingLibraryLog(s.options.log);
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
  // Before the mount goes, which drops whatever open files still hold.
  s.storeOpenFiles(std::chrono::steady_clock::now() + kStoreAtStopLimit);
  std::lock_guard lock(s.sessionMu);
  if (s.closed || s.stopping.load() || connectionEnded(s.fd)) {
    s.wakeWatcher();
    return {};
  }
  auto unmounted = host::unmountPlain(s.mountPoint);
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
