/*
 * Ties node numbers to places in the tree with two maps under one mutex: number to node, and
 * parent number plus name to child number. A node stores its parent's number rather than a path,
 * so a path is rebuilt by walking up, and moving a directory changes one node. remember adds a
 * lookup and forget takes lookups away; a node whose name is gone stays, detached, until its
 * lookups reach zero.
 */
#include "fs/inode_table.h"
#include "vault/layout.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "fs/inode_table.h"

namespace cofrix::fs {
namespace {

// Deeper than any real tree; only a corrupted table (a cycle after a hash
// collision) gets here.
constexpr int kMaxDepth = 4096;

Error staleNode() { return Error::withErrno(ENOENT, "node is no longer in the tree"); }

}  // namespace

uint64_t stableInode(std::string_view virtualPath) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : path::clean(virtualPath)) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // A hash of 0 becomes 2 and 1 becomes 3, so no path is given kRootInode.
  return hash < 2 ? hash + 2 : hash;
}

std::string childRelativePath(std::string_view parentRelative, std::string_view name) {
  if (parentRelative.empty()) return std::string(name);
  return path::join(parentRelative, name);
}

InodeTable::InodeTable() {
  Node root;
  root.isDir = true;
  root.attached = true;
  nodes_.emplace(kRootInode, std::move(root));
}

Result<InodeTable::Location> InodeTable::locate(uint64_t ino) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || !it->second.attached) return fail(staleNode());
  Location out{{}, it->second.isDir};
  std::vector<const std::string*> names;
  for (int depth = 0; ino != kRootInode; ++depth) {
    // Each ancestor is checked too, so a node below a removed directory is stale although its own
    // flag is still set. For a/b the walk collects b, then a; the root collects nothing and yields
    // an empty path.
    if (it == nodes_.end() || !it->second.attached || depth > kMaxDepth) return fail(staleNode());
    names.push_back(&it->second.name);
    ino = it->second.parent;
    it = nodes_.find(ino);
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!out.relative.empty()) out.relative += '/';
    out.relative += **name;
  }
  return out;
}

// The caller holds mu_. The node itself stays in nodes_, since the kernel may still hold lookups
// that forget has to count down.
void InodeTable::detachLocked(const Key& key) {
  auto slot = children_.find(key);
  if (slot == children_.end()) return;
  if (auto node = nodes_.find(slot->second); node != nodes_.end()) node->second.attached = false;
  children_.erase(slot);
}

void InodeTable::remember(uint64_t parent, std::string_view name, uint64_t ino, bool isDir) {
  if (ino == kRootInode) return;
  std::lock_guard lock(mu_);
  Key key{parent, std::string(name)};
  if (auto slot = children_.find(key); slot != children_.end() && slot->second != ino) {
    detachLocked(key);
  }
  Node& node = nodes_[ino];
  if (node.attached && (node.parent != parent || node.name != name)) {
    // Only drop the old slot if it still names this node.
    auto old = children_.find(Key{node.parent, node.name});
    if (old != children_.end() && old->second == ino) children_.erase(old);
  }
  node.parent = parent;
  node.name = std::move(key.second);
  node.isDir = isDir;
  node.attached = true;
  ++node.lookups;
  children_.insert_or_assign(Key{parent, node.name}, ino);
}

void InodeTable::forget(uint64_t ino, uint64_t count) {
  if (ino == kRootInode) return;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  // The kernel forgets no more than it looked up: anything else is a fault
  // of this table's bookkeeping, loud in debug builds, contained otherwise.
  assert(count <= node.lookups && "the kernel forgot more lookups than it made");
  // Where assert is compiled out, a count of 5 against 3 lookups leaves 0; a plain subtraction
  // would wrap the unsigned number and keep the node.
  node.lookups -= std::min(count, node.lookups);
  if (node.lookups > 0) return;
  // A detached node's old name may already lead to another node, so that slot is left alone.
  if (node.attached) {
    auto slot = children_.find(Key{node.parent, node.name});
    if (slot != children_.end() && slot->second == ino) children_.erase(slot);
  }
  nodes_.erase(it);
}

void InodeTable::moved(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                       std::string_view newName) {
  std::lock_guard lock(mu_);
  Key from{oldParent, std::string(oldName)};
  Key to{newParent, std::string(newName)};
  auto slot = children_.find(from);
  // The table has no node at the old name, but the rename still replaced whatever stood at the new
  // one.
  if (slot == children_.end()) {
    detachLocked(to);
    return;
  }
  const uint64_t ino = slot->second;
  children_.erase(slot);
  if (auto there = children_.find(to); there != children_.end() && there->second != ino) {
    detachLocked(to);
  }
  if (auto node = nodes_.find(ino); node != nodes_.end()) {
    node->second.parent = newParent;
    node->second.name = to.second;
    node->second.attached = true;
  }
  children_.insert_or_assign(std::move(to), ino);
}

void InodeTable::removed(uint64_t parent, std::string_view name) {
  std::lock_guard lock(mu_);
  detachLocked(Key{parent, std::string(name)});
}

size_t InodeTable::size() const {
  std::lock_guard lock(mu_);
  // The root from the constructor is left out; detached nodes still count.
  return nodes_.size() - 1;
}

}  // namespace cofrix::fs
