// The name-level operations of the mount, on nodes the kernel knows by
// number. Every answer is read from the vault on each request.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/volume.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_count.h"
#include "base/rwlock.h"
#include "fs/inode_table.h"
#include "fs/handle_table.h"
#include "fs/open_file.h"
#include "fs/open_gate.h"

namespace cofrix::fs {

struct Entry {
  uint64_t ino = 0;
  struct stat attr {};
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  uint64_t ino = 0;
};

// A directory's attributes as the host reports them, under our number.
struct stat fillDirectoryAttr(const struct stat& info, uint64_t ino);

class Filesystem {
 public:
  // `mountPoint`: where the kernel shows it; a link recorded for a file
  // must point at the file's own path there.
  Filesystem(access::Volume& volume, std::string mountPoint)
      : volume_(volume), mountPoint_(std::move(mountPoint)) {}

  access::Volume& volume() { return volume_; }
  InodeTable& inodes() { return inodes_; }
  // The handles given to the kernel.
  HandleTable<OpenFile>& files() { return files_; }
  // Takes a handle out of the kernel's table for good; every change of the
  // open files is counted in openFilesChanged().
  Result<void> releaseHandle(uint64_t id, std::string* path);
  void abandonHandle(uint64_t id);
  EventCount& openFilesChanged() { return changes_; }

  // Operations that return an Entry have counted one kernel lookup of it;
  // a caller whose reply does not reach the kernel gives it back with forget.
  Result<Entry> lookup(uint64_t parent, std::string_view name);
  void forget(uint64_t ino, uint64_t count) { inodes_.forget(ino, count); }
  Result<struct stat> getattr(uint64_t ino);
  // `handle` is the open file the request came through, if any. Never waits
  // for a path lock that an open handle holds: the kernel may hold the
  // file's inode lock here, which that handle's next write or flush needs.
  Result<struct stat> setattr(const Context& ctx, uint64_t ino, const AttrChanges& changes,
                              const std::shared_ptr<OpenFile>& handle);
  // The listing in name order, taken once per opened directory.
  Result<std::vector<DirEntry>> list(uint64_t ino);
  // Name changes refuse with EBUSY while an entry they change is open (the
  // file itself, or anything below a directory), but wait a moment for
  // handles that only their release still keeps (the kernel sends it after
  // close() has returned).
  Result<Entry> mkdir(const Context& ctx, uint64_t parent, std::string_view name, uint32_t mode);
  Result<void> unlink(const Context& ctx, uint64_t parent, std::string_view name);
  Result<void> rmdir(const Context& ctx, uint64_t parent, std::string_view name);
  Result<void> rename(const Context& ctx, uint64_t parent, std::string_view name,
                      uint64_t newParent, std::string_view newName, unsigned flags);
  // A writer (an open or create for writing) waits for other handles of its
  // file only as long as a name change does, then fails with EBUSY; for
  // opens still on their way, as long as they take. The new handle is in
  // files() under the number returned.
  struct Opened {
    uint64_t id = 0;
    bool writable = false;
  };
  Result<Opened> open(const Context& ctx, uint64_t ino, int flags,
                      access::Wait wait = access::Wait::kMay);
  Result<std::pair<Entry, uint64_t>> create(const Context& ctx, uint64_t parent,
                                            std::string_view name, int flags, uint32_t mode);
  Result<void> setxattr(const Context& ctx, uint64_t ino, std::string_view name,
                        std::string_view value);
  Result<struct statvfs> statfs();

  // The mount is stopping: lets no open in any more, then stores what every
  // open file holds and seals it, so that later changes through it fail
  // rather than be lost. Gives up at the deadline. The files whose unsaved
  // writes could not be stored, by virtual path, each with why.
  std::vector<std::pair<std::string, Error>> storeForStop(
      std::chrono::steady_clock::time_point deadline);

 private:
  struct Child {
    InodeTable::Location parent;
    std::string relative;
    std::string virtualPath;
  };
  uint64_t addHandle(std::shared_ptr<OpenFile> handle);
  Result<vault::LockRelease> openLocks(const Context& ctx, const std::string& virtualPath,
                                       bool writable, access::Wait wait);
  // The parent must be a directory; an invalid name fails with `invalidName`.
  Result<Child> child(uint64_t parent, std::string_view name, int invalidName);
  struct stat attrOf(const std::string& virtualPath, const vault::VirtualType& type, bool isRoot);
  // An open handle of the file, a writer's first; with writableOnly, only a writer's.
  std::shared_ptr<OpenFile> openHandle(const std::string& virtualPath, bool writableOnly) const;
  Result<void> truncateByPath(const Context& ctx, const std::string& virtualPath, uint64_t size);
  Result<void> changeAttributes(const std::string& virtualPath, const AttrChanges& changes);
  Result<vault::LockRelease> lockNames(const Context& ctx, std::span<const std::string> paths);
  bool onlyQuietHandlesOpen(std::span<const std::string> paths);
  Result<void> setLinkMarker(const Context& ctx, const std::string& virtualPath,
                             std::string_view value);
  Result<void> keepVersion(const Context& ctx, const std::string& virtualPath);
  Result<void> trashCommand(const Context& ctx, std::string_view value);
  // The access log hears what became of a stored file, and who asked.
  void recordChange(const Context& ctx, access::Decision decision, std::string_view operation,
                    std::string_view virtualPath);
  // The file is kept because its link went missing.
  bool keptForMissingLink(const std::string& virtualPath) const;
  Result<void> setEditSession(const Context& ctx, const std::string& virtualPath,
                              std::string_view value);
  Result<vault::LockRelease> readerLocks(const Context& ctx, const std::string& virtualPath);
  // A writer's locks; EBUSY when open handles of the file keep them.
  Result<vault::LockRelease> writerLocks(const Context& ctx, const std::string& virtualPath);

  access::Volume& volume_;
  const std::string mountPoint_;
  InodeTable inodes_;
  HandleTable<OpenFile> files_;
  EventCount changes_;
  OpenGate gate_;
  std::atomic<int> releasing_{0};  // handles out of the table, locks not yet given back
};

}  // namespace cofrix::fs
