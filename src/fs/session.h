// One mount's serving state: the volume's file system, the open directory
// listings, the device and the loops' lifecycle, the token every request's
// own derives from, and the pool where waiting requests run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "access/volume.h"
#include "base/context.h"
#include "base/unique_fd.h"
#include "base/wakeup.h"
#include "fs/filesystem.h"
#include "fs/handle_table.h"
#include "fs/server.h"
#include "fs/waiting_pool.h"

struct fuse_session;

namespace cofrix::fs {

// Requests that wait at once (for a lock or a prompt) beyond which more are
// refused with EAGAIN; each waits on a thread of its own.
inline constexpr size_t kMaxWaiting = 1024;

namespace serving {

struct Listing {
  std::vector<DirEntry> entries;
  uint64_t self = 0;
  uint64_t parent = 0;
};

struct ServerState {
  ServerState(access::Volume& v, std::string mp, ServeOptions o);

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
  UniqueFd rootPath;  // the mount's root (a path handle), for the request that wakes the loops
  Wakeup wake;        // look at the connection now
  std::atomic<bool> served{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> refusedWaiting{false};  // the pool's limit was reported
  // Last: its jobs use everything above, and it is drained before the
  // session they answer is destroyed.
  WaitingPool pool{kMaxWaiting};

  void report(const std::string& line) {
    if (options.log) options.log->log(line);
  }

  void wakeWatcher();

  // Lets no open in any more, stores what every open file holds, and logs
  // each one whose unsaved writes were lost.
  void storeOpenFiles(std::chrono::steady_clock::time_point deadline);

  // Nothing more will come for the open handles: waiting requests end, and
  // handles give their locks back without storing anything.
  void connectionGone();

  // Every waiting request has ended, and no handle is left behind by one
  // that finished meanwhile.
  void endWaitingRequests();

  // Ends the request loops while the mount is still in use. Requests being
  // handled still answer; the loops take no new ones, and once they have
  // ended, run() closes the device (the kernel then fails whatever is left)
  // and unmounts.
  void stopServingLocked();

  // A loop thread sees the end of serving only after its next request; the
  // watcher makes one with an attribute read that the kernel always sends.
  void pokeLoops();

  // After the loops: closes the device, which ends the connection, and
  // takes a mount that is still there away.
  void closeSession();

  void watchConnection();
};

}  // namespace serving

// The kernel ended the connection of this device.
bool connectionEnded(int fd);

}  // namespace cofrix::fs
