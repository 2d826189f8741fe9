// An open file of the mount: its whole plaintext in memory from open to
// release, stored back (encrypted) at each flush of a changed buffer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/volume.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "vault/metadata.h"
#include "vault/storage.h"

namespace cofrix::fs {

// What a setattr request asks to change; times in nanoseconds since the
// epoch, "now" already resolved.
struct AttrChanges {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint64_t> size;
  std::optional<int64_t> atime;
  std::optional<int64_t> mtime;
};

// A regular file's attributes; a zero time shows as now. The change time
// is the last change of contents or attributes, never one a caller set.
struct stat fillFileAttr(uint64_t size, uint32_t mode, int64_t mtimeNanos, int64_t ctimeNanos,
                         uint32_t uid, uint32_t gid, uint64_t ino);

class OpenFile {
 public:
  // `changed`: the file's change time when opened.
  OpenFile(access::Volume& volume, std::string virtualPath, SecretBuffer data,
           vault::FileMeta meta, int64_t changed, bool writable, bool append, bool dirty,
           vault::LockRelease unlock);
  // Drops the buffer and the locks without storing anything.
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Hands at most `size` bytes from `offset` to `out` while they are guarded,
  // so they need not be copied out of the wiped buffer.
  Result<void> read(int64_t offset, size_t size,
                    const std::function<void(std::span<const uint8_t>)>& out);
  Result<size_t> write(std::span<const uint8_t> bytes, int64_t offset);
  Result<void> flush();
  Result<void> fsync() { return flush(); }
  // Stores a changed buffer, wipes it and gives the locks back. A second
  // call does nothing.
  Result<void> release();
  // For a handle the kernel will never release (the connection ended or
  // never learned of it): wipes and unlocks, storing nothing.
  void abandon();
  // The mount is stopping: stores a changed buffer, and from then on
  // refuses changes with ENOTCONN, as nothing would store them.
  Result<void> seal();
  Result<struct stat> getattr();
  // A size change through this handle; needs a writer.
  Result<void> truncate(uint64_t size);
  // Mode and time are stored in the index at once, not by the handle; this
  // keeps the handle's view (and the time its next store records) in step.
  void attributesChanged(const vault::FileMeta& saved, bool timeChanged);
  // A writer's: `save` (the index change) runs while this handle stores
  // nothing, so no store under way can record the time from before it.
  Result<vault::FileMeta> changeAttributes(const std::function<Result<vault::FileMeta>()>& save,
                                           bool timeChanged);

  const std::string& virtualPath() const { return virtualPath_; }
  bool writable() const { return writable_; }
  // Holds nothing unsaved: a release would store nothing.
  bool quiet();

 private:
  Result<void> flushLocked();
  struct stat attrLocked() const;
  void attributesChangedLocked(const vault::FileMeta& saved, bool timeChanged);
  vault::LockRelease closeLocked();

  std::mutex mu_;
  access::Volume& volume_;
  const std::string virtualPath_;
  SecretBuffer data_;
  vault::FileMeta meta_;
  int64_t changed_;  // change time, nanoseconds
  const bool writable_;
  const bool append_;
  bool dirty_;
  bool released_ = false;
  bool sealed_ = false;
  vault::LockRelease unlock_;
};

// Opens an existing file with its locks (the path lock, exclusive for
// writers) already taken; they go back on failure. Reading the contents
// asks for authorization, whose waits end with the token. With
// Wait::kNever it fails with access::ErrWouldWait rather than wait.
Result<std::unique_ptr<OpenFile>> openFileLocked(access::Volume& volume, const Context& ctx,
                                                 std::string_view virtualPath, int flags,
                                                 vault::LockRelease unlock,
                                                 access::Wait wait = access::Wait::kMay);
// Creates (storing an empty file at once) or opens a file, always as a
// writer, with the writer's locks already taken; they go back on failure.
Result<std::unique_ptr<OpenFile>> createFile(access::Volume& volume, const Context& ctx,
                                             std::string_view virtualPath, int flags,
                                             uint32_t mode, vault::LockRelease unlock);

}  // namespace cofrix::fs
