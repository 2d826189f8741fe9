// Whether, and by whom, something is mounted at the mount point — read from
// the system's mount table, never from the program's own records.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cofrix::host {

struct MountState {
  bool mounted = false;  // some file system is mounted exactly there
  bool ours = false;     // a FUSE file system whose source is "cofrix"
  dev_t device = 0;      // the mounted file system's device (st_dev of its files)
};

// Absolute and clean, with the parent's links resolved; the last component
// is never entered, so a mounted (or dead) mount point is not touched.
Result<std::string> canonicalMountPoint(std::string_view p);
Result<MountState> mountStatus(std::string_view mountPoint);
// A plain unmount, which the kernel refuses with EBUSY while the mount is in use.
Result<void> unmountPlain(const std::string& p);
// Unmounts; when that fails, forces it and reports only the second result.
Result<void> unmountPath(const std::string& p);

// One mount table record as this program reads it.
struct MountRecord {
  std::string mountPoint;
  std::string fsType;  // "fuse.cofrix" for this program's mount on Linux
  std::string source;
  dev_t device = 0;
};
// Parses Linux's mountinfo text (octal escapes such as \040 undone).
std::vector<MountRecord> parseMountInfo(std::string_view text);
// Every mount of this process's view, in mount order.
Result<std::vector<MountRecord>> readMountTable();

}  // namespace cofrix::host
