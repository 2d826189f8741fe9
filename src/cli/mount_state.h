// What stands at the mount point, as every mount-related command sees it.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "cli/settings.h"
#include "host/mount_table.h"

namespace cofrix::cli {

struct MountInspection {
  bool mounted = false;
  bool ours = false;
  bool healthy = false;
  std::optional<Error> listingError;  // why an unavailable mount of ours fails
};

Result<MountInspection> inspectMount(const std::string& mountPoint);
// The inspection of the mount that `state` (read from the table) reports.
Result<MountInspection> inspectMountAs(const std::string& mountPoint,
                                      const host::MountState& state);
// Polls every 100 ms until the mount point is healthy (or, when `mounted` is
// false, unmounted); "timed out waiting for cofrix to mount|unmount".
Result<void> waitForMountState(const std::string& mountPoint, bool mounted, Duration limit);
// <vault>/files, then the mount point, with parents, mode 0700; the mount
// point itself bare (see mount_point.h) and never entered while mounted.
Result<void> ensureMountDirectories(const Settings& settings);

inline constexpr Duration kMountWaitLimit = std::chrono::seconds(10);

}  // namespace cofrix::cli
