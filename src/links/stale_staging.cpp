/*
 * Decides which staging directories left beside a protected file belong to it and lets
 * sweepOwnedStaging remove them. A link must point to mountPath, and a plaintext must equal the
 * vault's contents byte for byte.
 */
#include "links/stale_staging.h"

#include <algorithm>

#include "host/paths.h"
#include "links/exchange.h"
#include "links/owned_staging.h"
#include "links/source_file.h"

namespace cofrix::links {

void removeStaleStaging(const std::string& source, const std::string& mountPath,
                        int64_t maxFileSize) {
  // An empty one may be a running import's, between making it and its link.
  (void)sweepOwnedStaging(
      source, kLinkStagingPrefix, "link", false,
      [&](int dirFd, const std::string& name, const std::string& shown, const struct stat& st) {
        if (S_ISLNK(st.st_mode)) {
          auto link = host::inspectProtectedLinkAt(dirFd, name, shown, "/");
          return link && link->isLink && link->target == mountPath;
        }
        auto plain = readSourceFileAt(dirFd, name, shown, maxFileSize);
        if (!plain) return false;
        // The plaintext's size is the read limit, so longer stored contents come back empty and do
        // not match. A failed read leaves the directory too.
        auto stored = readMountedFile(mountPath, plain->bytes.size());
        return stored && *stored && (*stored)->size() == plain->bytes.size() &&
               std::equal(plain->bytes.begin(), plain->bytes.end(), (*stored)->begin());
      });
}

}  // namespace cofrix::links
