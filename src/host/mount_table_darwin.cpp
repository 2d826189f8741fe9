// The mount table and unmounting on macOS: getmntinfo and unmount(2);
// macFUSE lets the mounting user unmount without privileges.
#ifdef __APPLE__

#include <sys/mount.h>
#include <sys/param.h>

#include <vector>

#include "host/mount_table.h"

namespace cofrix::host {

Result<std::vector<MountRecord>> readMountTable() {
  struct statfs* mounts = nullptr;
  // MNT_NOWAIT: a hung file system must not hang the table's reader.
  const int n = ::getmntinfo(&mounts, MNT_NOWAIT);
  if (n <= 0) return failErrno("read the mount table");
  std::vector<MountRecord> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const struct statfs& m = mounts[i];
    out.push_back({m.f_mntonname, m.f_fstypename, m.f_mntfromname,
                   static_cast<dev_t>(m.f_fsid.val[0])});
  }
  return out;
}

Result<void> unmountPlain(const std::string& p) {
  if (::unmount(p.c_str(), 0) != 0) return failErrno("unmount " + p);
  return {};
}

Result<void> unmountPath(const std::string& p) {
  if (unmountPlain(p)) return {};
  if (::unmount(p.c_str(), MNT_FORCE) != 0) return failErrno("unmount " + p);
  return {};
}

}  // namespace cofrix::host

#endif
