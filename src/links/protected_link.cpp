/*
 * Creates the symbolic link for a protected file, or confirms that it is already there. Both paths
 * are made absolute, the host path is inspected, and only an empty place leads to a new link,
 * which is then synced into its directory.
 */
#include "links/protected_link.h"

#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "host/paths.h"
#include "vault/metadata.h"

namespace cofrix::links {

Result<bool> ensureProtectedLink(const std::string& linkPath, const std::string& mountPath) {
  const std::string link = TRY(path::absolute(linkPath));
  const std::string target = path::clean(TRY(path::absolute(mountPath)));
  auto found = host::inspectProtectedLink(link);
  if (!found) return failWrap("inspect protected path " + link, found.error());
  if (found->exists && found->isLink) {
    if (found->target == target) return false;
    return fail(link + " points to " + found->target + " instead of the cofrix target " + target);
  }
  if (found->exists) return fail(link + " already exists and is not the cofrix protected link");
  // If something appeared after the inspection, symlink fails with EEXIST rather than replacing
  // it.
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno != EINTR) return failWrap("create protected link " + link, Error::fromErrno(errno));
  }
  // The new link is taken back when it cannot be synced, so a later call starts afresh.
  if (auto synced = syncDirectory(path::dir(link)); !synced) {
    ::unlink(link.c_str());
    return failWrap("sync protected link", synced.error());
  }
  return true;
}

}  // namespace cofrix::links
