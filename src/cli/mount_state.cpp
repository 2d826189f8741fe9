/*
 * Judges a mount point by the mount table and, when the mount is ours, by listing its root to the
 * end. waitForMountState repeats that inspection until the wanted state, another filesystem's
 * mount, an error or the deadline ends it.
 */
#include "cli/mount_state.h"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/fileio.h"
#include "base/path.h"
#include "host/mount_table.h"

namespace cofrix::cli {
namespace {

Result<void> listDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return failErrno("open " + dir);
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (::readdir(d.get())) {
  }
  if (errno != 0) return failErrno("readdirent " + dir);
  return {};
}

}  // namespace

Result<MountInspection> inspectMount(const std::string& mountPoint) {
  host::MountState state = TRY(host::mountStatus(mountPoint));
  MountInspection out{state.mounted, state.ours, false, std::nullopt};
  if (!state.ours) return out;
  if (auto listed = listDirectory(mountPoint); !listed) {
    // Kept as a finding, not returned as a failure, so waitForMountState goes on polling a mount
    // that cannot be listed yet.
    out.listingError = listed.error();
  } else {
    out.healthy = true;
  }
  return out;
}

Result<void> waitForMountState(const std::string& mountPoint, bool mounted, Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MountInspection m = TRY(inspectMount(mountPoint));
    if (mounted) {
      if (m.mounted && !m.ours) return fail(mountPoint + " was mounted by another filesystem");
      if (m.healthy) return {};
    } else if (!m.mounted) {
      return {};
    }
    // Tested after the inspection, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() > deadline)
      return fail(std::string("timed out waiting for cofrix to ") + (mounted ? "mount" : "unmount"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<void> ensureMountDirectories(const Settings& settings) {
  TRY(makeDirectories(path::join(settings.vault(), "files"), 0700));
  return makeDirectories(settings.mountPoint(), 0700);
}

}  // namespace cofrix::cli
