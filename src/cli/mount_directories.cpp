/*
 * Prepares the vault's files directory and then the mount point, stopping at the first that fails.
 */
#include "cli/mount_directories.h"

#include "base/fileio.h"
#include "service/mount_point.h"
#include "vault/layout.h"

namespace cofrix::cli {

Result<void> ensureMountDirectories(const Settings& settings) {
  TRY(makeDirectories(vault::filesDir(settings.vault()), 0700));
  return service::ensureMountPoint(settings.mountPoint());
}

}  // namespace cofrix::cli
