// How host paths, mount paths and storage entries correspond, and the checks
// that keep the vault, the mount point and protected files apart.
//
//   host path /home/ann/notes.txt
//   mount path <mount point>/home/ann/notes.txt
//   storage entry files/home/ann/notes.txt
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace cofrix::host {

Result<std::string> mountedPath(std::string_view mountPoint, std::string_view hostPath);

// Follows every symbolic link; the part of the path that does not exist yet
// is kept as written below its nearest existing ancestor.
Result<std::string> resolvePath(std::string_view p);
// Whether child is parent or lies below it, judged lexically.
bool pathWithin(std::string_view parent, std::string_view child);
// Neither may lie inside the other once links are resolved; the mount
// point's own last component is not resolved (it may be a mount).
Result<void> validateVaultAndMountPoint(std::string_view vault, std::string_view mountPoint);

struct LinkInspection {
  bool exists = false;
  bool isLink = false;
  std::string target;  // cleaned, absolute when the link sits at an absolute path
};
// What stands at a host path where a protected link is expected.
Result<LinkInspection> inspectProtectedLink(std::string_view p);
// The same for the entry `name` of the directory `dirFd`; a relative link
// is taken relative to `dir`, and `shown` names the entry in errors.
Result<LinkInspection> inspectProtectedLinkAt(int dirFd, const std::string& name,
                                              const std::string& shown, std::string_view dir);

// Which directory an entry was found in: a rename, a new mount or a
// repointed symbolic link on the way gives another one.
struct DirectoryId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

// What stands at a path, and the directory it was looked up in.
struct LinkPlace {
  std::optional<DirectoryId> directory;  // none: no directory at the parent path
  LinkInspection link;                   // read in that very directory
};

// The same for many paths, most of them sharing directories: each is read
// relative to a descriptor of its directory, kept while paths stay in it.
class LinkInspector {
 public:
  Result<LinkInspection> inspect(std::string_view p);
  Result<LinkPlace> inspectPlace(std::string_view p);

 private:
  // Opens the directory unless it is the one already open; errno when not.
  int enter(const std::string& dir);

  std::string dir_;
  UniqueFd dirFd_;
  int dirErrno_ = 0;
  DirectoryId dirId_;
};

// Whether the directory is reached from "/" without passing a symbolic link.
Result<bool> reachedWithoutLinks(std::string_view dir);

}  // namespace cofrix::host
