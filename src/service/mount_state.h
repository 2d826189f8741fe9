// What stands at the mount point, as every mount-related command sees it.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "host/mount_table.h"

namespace cofrix::service {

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

inline constexpr Duration kMountWaitLimit = std::chrono::seconds(10);

}  // namespace cofrix::service
