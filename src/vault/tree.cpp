// The vault's tree of directories and encrypted files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/directory.h"
#include "base/fileio.h"
#include "base/path.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {

Result<std::vector<TreeEntry>> Storage::listDirectory(std::string_view virtualPath) const {
  const UniqueFd dir = TRY(openDirectory(virtualPath));
  std::vector<TreeEntry> out;
  for (const DirectoryEntry& e : TRY(readDirectoryAt(dir.get(), std::string(virtualPath)))) {
    std::string_view name = e.name;
    // A directory that ends in the suffix is left out, and so is a file named by the suffix alone,
    // whose virtual name would be empty.
    if (e.isDirectory() && !hasEncryptedSuffix(name)) {
      out.push_back({e.name, true});
    } else if (e.isRegular() && hasEncryptedSuffix(name) && name.size() > kEncryptedSuffix.size()) {
      out.push_back({std::string(name.substr(0, name.size() - kEncryptedSuffix.size())), false});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return out;
}

Result<struct stat> Storage::makeDirectory(std::string_view virtualPath, uint32_t mode) {
  const EntryAt at = TRY(locateDirectory(virtualPath));
  // Fails when the name is taken, so the cleanup below undoes this call's own directory, not an
  // older one.
  if (::mkdirat(at.dir.get(), at.name.c_str(), mode & 0777) != 0)
    return failErrno("mkdir " + at.shown);
  struct stat info;
  if (::fstatat(at.dir.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // The error is built before the cleanup, whose own system call could overwrite errno.
    auto failed = failErrno("lstat " + at.shown);
    ::unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR);
    return failed;
  }
  syncChangedDirectory(at.dir.get(), path::dir(at.shown));
  return info;
}

Result<void> Storage::removeDirectory(std::string_view virtualPath) {
  const EntryAt at = TRY(locateDirectory(virtualPath));
  // Removes an empty directory only: one with entries left makes the call fail and stays as it is.
  if (::unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR) != 0)
    return failErrno("rmdir " + at.shown);
  syncChangedDirectory(at.dir.get(), path::dir(at.shown));
  return {};
}

Result<void> Storage::moveEntry(std::string_view from, std::string_view to, bool isDirectory) {
  const EntryAt old = TRY(isDirectory ? locateDirectory(from) : locateFile(from));
  const EntryAt now = TRY(isDirectory ? locateDirectory(to) : locateFile(to));
  // Replaces a file that already stands at the new name in one step. No error is returned past
  // this point, so a failure means nothing has moved, which renameEntry needs to put the index
  // back.
  if (::renameat(old.dir.get(), old.name.c_str(), now.dir.get(), now.name.c_str()) != 0) {
    return failErrno("rename " + old.shown + " " + now.shown);
  }
  // Synced before the move is acknowledged, or a power loss could bring the
  // old name back after the journal has let it go.
  syncChangedDirectory(now.dir.get(), path::dir(now.shown));
  // Within one directory a single sync covers both names: a/x to a/y syncs a once, a/x to b/x
  // syncs b, then a.
  if (path::dir(old.shown) != path::dir(now.shown))
    syncChangedDirectory(old.dir.get(), path::dir(old.shown));
  return {};
}

}  // namespace cofrix::vault
