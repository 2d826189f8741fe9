#include "links/stale_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/directory.h"
#include "base/fileio.h"
#include "base/path.h"
#include "host/paths.h"
#include "links/exchange.h"
#include "links/source_file.h"

namespace cofrix::links {
namespace {

bool isOurs(const std::string& staged, const std::string& mountPath, int64_t maxFileSize) {
  struct stat st;
  if (::lstat(staged.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    auto link = host::inspectProtectedLink(staged);
    return link && link->isLink && link->target == mountPath;
  }
  auto plain = readSourceFile(staged, maxFileSize);
  if (!plain) return false;
  auto stored = readMountedFile(mountPath, plain->bytes.size());
  return stored && *stored && (*stored)->size() == plain->bytes.size() &&
         std::equal(plain->bytes.begin(), plain->bytes.end(), (*stored)->begin());
}

}  // namespace

void removeStaleStaging(const std::string& source, const std::string& mountPath,
                        int64_t maxFileSize) {
  const std::string parent = path::dir(source);
  auto entries = readDirectory(parent);
  if (!entries) return;
  bool removed = false;
  for (const DirectoryEntry& e : *entries) {
    if (!e.isDirectory() || !e.name.starts_with(kLinkStagingPrefix)) continue;
    const std::string dir = path::join(parent, e.name);
    const std::string staged = path::join(dir, "link");
    // An empty one may be a running import's, between making it and its link.
    if (!isOurs(staged, mountPath, maxFileSize)) continue;
    if (::unlink(staged.c_str()) == 0 && ::rmdir(dir.c_str()) == 0) removed = true;
  }
  if (removed) (void)syncDirectory(parent);
}

}  // namespace cofrix::links
