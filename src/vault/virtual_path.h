// The names of one protected file, and the one place where they meet:
//
//   host path     /home/ana/.ssh/id_ed25519
//                 where the user keeps the file; a protected link stands there
//   mount path    <mount point>/home/ana/.ssh/id_ed25519
//                 where that link points: the mount serves the file there
//   mount-relative  home/ana/.ssh/id_ed25519
//                 the mount path below the mount point, as the inode table keeps it
//   virtual path  files/home/ana/.ssh/id_ed25519
//                 the file's place in the vault's tree (on disk with ".age");
//                 "files/" and the host path, or "files" and the mount-relative path
//   metadata key  the virtual path cleaned: the key of the index and of the path locks
//   prompt path   /home/ana/.ssh/id_ed25519, the virtual path below "files" as prompts show it
//
// Code that holds one of these as a string names it by these words.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::vault {

// A virtual path known to be valid (no NUL, not absolute, not escaping the
// tree, not in the reserved area) and cleaned, so it is its own metadata key.
class VirtualPath {
 public:
  static Result<VirtualPath> parse(std::string_view virtualPath);
  // The entry the mount shows at `mountRelative` ("" is the files/ root).
  static Result<VirtualPath> ofMountRelative(std::string_view mountRelative);

  // "." for the tree's root.
  const std::string& str() const { return path_; }
  const std::string& key() const { return path_; }
  // Where the file came from: files/X is /X. Fails outside files/.
  Result<std::string> hostPath() const;
  std::string promptPath() const;

 private:
  explicit VirtualPath(std::string cleaned) : path_(std::move(cleaned)) {}
  std::string path_;
};

Result<void> validateRelativePath(std::string_view virtualPath);
Result<void> validateName(std::string_view name);
// The host path of a virtual path under files/: files/X is /X.
Result<std::string> originalPath(std::string_view virtualPath);
// "" and "." give ""; anything else is cleaned lexically.
std::string metadataKey(std::string_view virtualPath);
// The virtual path of the entry at `mountRelative` ("" is files/ itself).
std::string virtualPathOf(std::string_view mountRelative);
// The file's path as prompts show it: "/" and the path below files/.
std::string promptPath(std::string_view virtualPath);

}  // namespace cofrix::vault
