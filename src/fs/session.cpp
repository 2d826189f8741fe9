// Ends one mount's serving, whether a stop was asked for or the kernel hung up. A watcher thread
// sleeps on the wake-up and checks the device after each; a lost connection cancels the requests'
// token and abandons open handles, so the loops can finish. The closed flag and root handle change
// only under sessionMu.
#define FUSE_USE_VERSION 312
#include "fs/session.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/path_handle.h"
#include "vault/virtual_path.h"

namespace cofrix::fs {
namespace {

// How often the end of the connection is looked for when nothing says so.
constexpr int kConnectionCheckMs = 100;

}  // namespace

bool connectionEnded(int fd) {
  pollfd p{fd, 0, 0};
  // No events are asked for because poll reports these three regardless; the zero timeout makes it
  // return at once.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

namespace serving {

ServerState::ServerState(access::Volume& v, std::string mp, ServeOptions o)
    : volume(v), mountPoint(std::move(mp)), options(o), fs(v, mountPoint) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  requests = std::move(ctx);
  cancelRequests = std::move(cancel);
}

void ServerState::wakeWatcher() {
  wake.notify();
}

void ServerState::storeOpenFiles(std::chrono::steady_clock::time_point deadline) {
  for (const auto& [virtualPath, why] : fs.storeForStop(deadline))
    report("unsaved writes to " + vault::promptPath(virtualPath) + " were lost: " + why.message());
}

void ServerState::connectionGone() {
  cancelRequests();
  for (auto& handle : fs.files().takeAll()) handle->abandon();
  dirs.takeAll();
  fs.openFilesChanged().notify();
}

void ServerState::endWaitingRequests() {
  connectionGone();
  pool.drain();
  // A job that was finishing during the drain may have added a handle after the first sweep.
  connectionGone();
}

void ServerState::stopServingLocked() {
  if (stopping.exchange(true)) return;
  rootPath = host::openPathHandle(mountPoint);
  connectionGone();
  fuse_session_exit(session);
}

void ServerState::pokeLoops() {
  UniqueFd root;
  {
    std::lock_guard lock(sessionMu);
    // Moved out so that the attribute read, which needs a loop's answer, runs without the lock and
    // once per stop.
    root = std::move(rootPath);
  }
  if (!root) return;
  host::requestFreshAttributes(root.get());
}

void ServerState::closeSession() {
  std::lock_guard lock(sessionMu);
  if (closed) return;
  closed = true;
  rootPath.reset();
  fuse_session_unmount(session);
}

void ServerState::watchConnection() {
  pollfd p{wake.fd(), POLLIN, 0};
  while (serving.load()) {
    int n = ::poll(&p, 1, kConnectionCheckMs);
    if (n > 0) wake.clear();
    if (stopping.load()) pokeLoops();
    {
      std::lock_guard lock(sessionMu);
      // Closed is tested first, since the descriptor's number may by then belong to another file.
      if (closed || !connectionEnded(fd)) continue;
    }
    // Requests waiting for a lock or a prompt must end too, or the loops
    // could not finish.
    connectionGone();
    return;
  }
}

}  // namespace serving
}  // namespace cofrix::fs
