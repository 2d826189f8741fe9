// The nodes the kernel currently knows: their place in the tree (which
// follows renames) and how many lookups the kernel holds on each.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "vault/virtual_path.h"

namespace cofrix::fs {

inline constexpr uint64_t kRootInode = 1;  // FUSE_ROOT_ID

// FNV-1a 64 of the cleaned virtual path; below 2 raised by 2. The same path
// always gets the same number, across restarts too.
uint64_t stableInode(std::string_view virtualPath);

// The inode table keeps mount-relative paths (see vault/virtual_path.h).
using vault::virtualPathOf;
// `name` under the root is the name itself.
std::string childRelativePath(std::string_view parentRelative, std::string_view name);

class InodeTable {
 public:
  struct Location {
    std::string relative;  // from the mount root, "" for the root
    bool isDir = false;
  };

  InodeTable();

  // ENOENT for a node the kernel no longer has, or one whose entry was
  // removed or replaced while the kernel still held it.
  Result<Location> locate(uint64_t ino) const;

  // One more kernel reference to the node `ino` found as `name` in `parent`.
  // A number already known elsewhere moves here: the number belongs to the
  // path, and this is where that path is now.
  void remember(uint64_t parent, std::string_view name, uint64_t ino, bool isDir);
  // The kernel dropped `count` references.
  void forget(uint64_t ino, uint64_t count);
  // A rename succeeded: the node there (and so everything below it) moves,
  // and whatever stood at the new name is gone.
  void moved(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
             std::string_view newName);
  // An entry was removed.
  void removed(uint64_t parent, std::string_view name);

  // Nodes other than the root still referenced by the kernel.
  size_t size() const;

 private:
  struct Node {
    uint64_t parent = 0;
    std::string name;
    bool isDir = false;
    bool attached = false;  // reachable from the root through `children_`
    uint64_t lookups = 0;
  };
  using Key = std::pair<uint64_t, std::string>;

  void detachLocked(const Key& key);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::map<Key, uint64_t, std::less<>> children_;
};

}  // namespace cofrix::fs
