/*
 * Answers whether a directory is a mount point by putting the asked path and each table record
 * into the same canonical form and comparing the strings.
 */
#include "host/mount_table.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/path.h"
#include "host/paths.h"

namespace cofrix::host {

Result<std::string> canonicalMountPoint(std::string_view p) {
  std::string abs = TRY(path::absolute(p));
  std::string parent = path::dir(abs);
  auto resolved = resolvePath(parent);
  if (!resolved) return fail(resolved.error());
  return path::join(*resolved, path::base(abs));
}

Result<MountState> mountStatus(std::string_view mountPoint) {
  std::vector<MountRecord> table = TRY(readMountTable());
  std::string want = TRY(canonicalMountPoint(mountPoint));
  // The table lists stacked mounts in mount order; the last one on a
  // directory is what is visible there.
  std::optional<MountRecord> found;
  for (MountRecord& r : table) {
    auto canonical = canonicalMountPoint(r.mountPoint);
    // A record whose parent cannot be resolved is passed over rather than failing the query; each
    // later match replaces the earlier one.
    if (canonical && *canonical == want) found = std::move(r);
  }
  if (!found) return MountState{};
  std::string type = found->fsType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  // Both tests must hold for `ours`: type "fuse.cofrix" contains "fuse", but a different source
  // leaves it false while `mounted` stays true.
  return MountState{true, type.find("fuse") != std::string::npos && found->source == "cofrix",
                    found->device};
}

}  // namespace cofrix::host
