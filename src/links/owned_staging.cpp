/*
 * Clears leftover staging directories next to a file. Each candidate is opened from the parent's
 * descriptor, checked by madeByThisUser, and its single entry judged by the caller's isStale
 * before entry and directory are removed. A candidate failing any step is skipped and the sweep
 * goes on.
 */
#include "links/owned_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/directory.h"
#include "base/path.h"
#include "base/unique_fd.h"

namespace cofrix::links {
namespace {

// Checks the open descriptor, so the directory judged is the one used afterwards. The mask
// includes the special bits: 01700 is refused.
bool madeByThisUser(int dirFd) {
  struct stat st;
  return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace

bool sweepOwnedStaging(const std::string& file, std::string_view prefix, const std::string& entry,
                       bool removeEmpty, const StagedCheck& isStale) {
  const std::string parent = path::dir(file);
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return false;
  auto entries = readDirectoryAt(parentFd.get(), parent);
  if (!entries) return false;
  bool removed = false;
  for (const DirectoryEntry& e : *entries) {
    if (!e.isDirectory() || !e.name.starts_with(prefix)) continue;
    UniqueFd dir(
        ::openat(parentFd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !madeByThisUser(dir.get())) continue;
    const std::string shown = path::join(path::join(parent, e.name), entry);
    struct stat st;
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a missing entry counts as empty; other errors leave the directory alone.
      if (errno != ENOENT || !removeEmpty) continue;
    } else if (st.st_uid != ::geteuid() || !isStale(dir.get(), entry, shown, st) ||
               ::unlinkat(dir.get(), entry.c_str(), 0) != 0) {
      continue;
    }
    // Only an empty directory goes; one swapped in since holds its own.
    if (::unlinkat(parentFd.get(), e.name.c_str(), AT_REMOVEDIR) == 0) removed = true;
  }
  // One sync covers all removals; its failure does not change the result.
  if (removed) (void)::fsync(parentFd.get());
  return removed;
}

}  // namespace cofrix::links
