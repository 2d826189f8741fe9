#include "service/mount_state.h"

#include <thread>

#include "base/fileio.h"
#include "base/path.h"
#include "service/mount_point.h"
#include "service/mount_probe.h"
#include "host/mount_table.h"

namespace cofrix::service {
namespace {

// Long enough for a busy service, which must never be taken for a dead one.
constexpr Duration kListingLimit = std::chrono::seconds(5);

}  // namespace

Result<MountInspection> inspectMountAs(const std::string& mountPoint,
                                      const host::MountState& state) {
  MountInspection out{state.mounted, state.ours, false, std::nullopt};
  if (!state.ours) return out;
  // Only a listing of the mount itself says it is healthy: the table may
  // still show a dead mount that is cleared before the listing, which would
  // then list the empty directory beneath it.
  std::optional<dev_t> device;
  if (state.device != 0) device = state.device;
  if (auto listed = listWithin(mountPoint, kListingLimit, device); !listed) {
    out.listingError = listed.error();
  } else {
    out.healthy = true;
  }
  return out;
}

Result<MountInspection> inspectMount(const std::string& mountPoint) {
  // A mount replaced while it was being looked at is looked at again.
  for (int attempt = 1;; ++attempt) {
    host::MountState state = TRY(host::mountStatus(mountPoint));
    MountInspection out = TRY(inspectMountAs(mountPoint, state));
    if (attempt == 3 || !out.listingError || !out.listingError->is(ErrNotTheMount)) return out;
  }
}

Result<void> waitForMountState(const std::string& mountPoint, bool mounted, Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (mounted) {
      MountInspection m = TRY(inspectMount(mountPoint));
      if (m.mounted && !m.ours) return fail(mountPoint + " was mounted by another filesystem");
      if (m.healthy) return {};
    } else if (!TRY(host::mountStatus(mountPoint)).mounted) {
      // The table alone: a mount on its way out need not answer.
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline)
      return fail(std::string("timed out waiting for cofrix to ") + (mounted ? "mount" : "unmount"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace cofrix::service
