/*
 * Keeps a file's whole plaintext in one buffer behind a mutex. openFileLocked and createFile work
 * out the starting contents, decrypted or empty, and move them into a new handle together with the
 * caller's locks. Writes and truncates change the buffer and mark it dirty, and a flush, seal or
 * release persists it. Release and abandon both end in closeLocked, after which reads, writes and
 * flushes fail with EBADF.
 */
#include "fs/open_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/unix_time.h"
#include "base/stat_time.h"
#include "fs/inode_table.h"

namespace cofrix::fs {
namespace {

Error errnoError(int n) { return Error::fromErrno(n); }

// The access mode is a field, not a set of single bits, so it is masked out and compared: O_RDWR |
// O_APPEND leaves O_RDWR and counts as writable.
bool writableFlags(int flags) {
  const int access = flags & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

}  // namespace


struct stat fillFileAttr(uint64_t size, uint32_t mode, int64_t mtimeNanos, int64_t ctimeNanos,
                         uint32_t uid, uint32_t gid, uint64_t ino) {
  struct stat st {};
  // Only the permission bits get through: a mode of 04755 shows as 0755.
  st.st_mode = S_IFREG | (mode & 0777);
  st.st_ino = ino;
  st.st_size = static_cast<off_t>(size);
  // Counts 512-byte units, rounded up: 513 bytes give 2, and an empty file gives 0.
  st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  st.st_nlink = 1;
  st.st_uid = uid;
  st.st_gid = gid;
  const int64_t t = mtimeNanos == 0 ? nowNanos() : mtimeNanos;
  const timespec ts = toTimespec(t);
  setStatTimes(st, ts);
  setChangeTime(st, toTimespec(ctimeNanos == 0 ? nowNanos() : ctimeNanos));
  return st;
}

OpenFile::OpenFile(access::Volume& volume, std::string virtualPath, SecretBuffer data,
                   vault::FileMeta meta, int64_t changed, bool writable, bool append,
                   bool dirty, vault::LockRelease unlock)
    : volume_(volume),
      virtualPath_(std::move(virtualPath)),
      data_(std::move(data)),
      meta_(meta),
      changed_(changed),
      writable_(writable),
      append_(append),
      dirty_(dirty),
      unlock_(std::move(unlock)) {
  // The buffer decides the size, not the metadata passed in: a truncating open brings the stored
  // file's metadata with an empty buffer.
  meta_.size = data_.size();
}

OpenFile::~OpenFile() { abandon(); }

// Needs mu_ held. The lock release is handed to the caller, who runs it only after giving mu_
// back.
vault::LockRelease OpenFile::closeLocked() {
  data_.reset();
  released_ = true;
  return std::move(unlock_);
}

// On success `out` is called exactly once, with an empty span at or past the end; on failure it is
// not called, so the caller can still send an error reply. It runs under mu_ and must not call
// back into this handle.
Result<void> OpenFile::read(int64_t offset, size_t size,
                            const std::function<void(std::span<const uint8_t>)>& out) {
  std::lock_guard lock(mu_);
  if (released_) return fail(errnoError(EBADF));
  if (offset < 0) return fail(errnoError(EINVAL));
  const auto at = static_cast<uint64_t>(offset);
  if (at >= data_.size()) {
    out({});
    return {};
  }
  // Cannot wrap, as `at` is below the size here. With 10 bytes held, a read of 4 at offset 8 gets
  // 2.
  const size_t n = std::min<uint64_t>(size, data_.size() - at);
  out(data_.span().subspan(at, n));
  return {};
}

Result<size_t> OpenFile::write(std::span<const uint8_t> bytes, int64_t offset) {
  std::lock_guard lock(mu_);
  if (released_ || !writable_) return fail(errnoError(EBADF));
  if (sealed_) return fail(errnoError(ENOTCONN));
  // The caller's offset is ignored. The end is taken under mu_, so two appends cannot land on the
  // same spot.
  if (append_) offset = static_cast<int64_t>(data_.size());
  const uint64_t max = static_cast<uint64_t>(volume_.storage().maxFileSize());
  // The order matters: a negative offset goes before it is cast, and the sum is formed only once
  // it cannot wrap. With a limit of 100, writing 20 bytes at 90 would end at 110 and fails with
  // EFBIG.
  if (offset < 0 || static_cast<uint64_t>(offset) > max ||
      bytes.size() > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(offset) ||
      static_cast<uint64_t>(offset) + bytes.size() > max) {
    return fail(errnoError(EFBIG));
  }
  const size_t at = static_cast<size_t>(offset);
  const size_t end = at + bytes.size();
  // Only grows, so a write inside the buffer keeps what follows it. A failed resize returns before
  // the times and dirty_ change.
  if (end > data_.size()) TRY(data_.resize(end));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_.data() + at, bytes.data(), bytes.size());
  meta_.size = data_.size();
  meta_.mtime = changed_ = nowNanos();
  dirty_ = true;
  return bytes.size();
}

// Needs mu_ held. dirty_ is cleared only after the store succeeded, so a failed one is tried again
// by the next flush or release.
Result<void> OpenFile::flushLocked() {
  if (!dirty_) return {};
  TRY(volume_.storage().persistContents(virtualPath_, data_, meta_));
  meta_.size = data_.size();
  dirty_ = false;
  return {};
}

Result<void> OpenFile::flush() {
  std::lock_guard lock(mu_);
  if (released_) return fail(errnoError(EBADF));
  return flushLocked();
}

// The handle closes even if the store fails: the error is returned, but the buffer is gone and the
// locks go back.
Result<void> OpenFile::release() {
  Result<void> stored;
  vault::LockRelease unlock;
  {
    std::lock_guard lock(mu_);
    if (released_) return {};
    stored = flushLocked();
    unlock = closeLocked();
  }
  // The handle's mutex comes after the path and namespace locks in the
  // lock order, so those go only once it is given back.
  unlock.release();
  return stored;
}

// Also reached from the destructor, where released_ makes it do nothing after an earlier release.
void OpenFile::abandon() {
  vault::LockRelease unlock;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    unlock = closeLocked();
  }
  unlock.release();
}

Result<void> OpenFile::seal() {
  std::lock_guard lock(mu_);
  if (released_) return {};
  // Set under the same lock as the store, so no write slips in between, and kept even if the store
  // fails. Reads go on working.
  sealed_ = true;
  return flushLocked();
}

// Size and times come from the handle, so changes not yet stored already show.
struct stat OpenFile::attrLocked() const {
  const auto& storage = volume_.storage();
  return fillFileAttr(data_.size(), meta_.mode, meta_.mtime, changed_, storage.uid(),
                      storage.gid(), stableInode(virtualPath_));
}

Result<struct stat> OpenFile::getattr() {
  std::lock_guard lock(mu_);
  if (released_) return fail(errnoError(EBADF));
  return attrLocked();
}

Result<void> OpenFile::truncate(uint64_t size) {
  std::lock_guard lock(mu_);
  if (released_ || !writable_) return fail(errnoError(EBADF));
  if (sealed_) return fail(errnoError(ENOTCONN));
  if (size > static_cast<uint64_t>(volume_.storage().maxFileSize())) return fail(errnoError(EFBIG));
  TRY(data_.resize(static_cast<size_t>(size)));
  meta_.size = data_.size();
  meta_.mtime = changed_ = nowNanos();
  // Set even when the size stays the same, so the new time gets stored.
  dirty_ = true;
  return {};
}

void OpenFile::attributesChanged(const vault::FileMeta& saved, bool timeChanged) {
  std::lock_guard lock(mu_);
  attributesChangedLocked(saved, timeChanged);
}

// The handle's mutex comes before the index's save mutex in the lock order.
Result<vault::FileMeta> OpenFile::changeAttributes(
    const std::function<Result<vault::FileMeta>()>& save, bool timeChanged) {
  // Held across `save`, which therefore must not call this handle's locking methods. If it fails,
  // the handle's view stays as it was.
  std::lock_guard lock(mu_);
  const vault::FileMeta saved = TRY(save());
  attributesChangedLocked(saved, timeChanged);
  return saved;
}

// dirty_ is left alone, since the index already has these values; copying the mode keeps the next
// store from bringing the old one back.
void OpenFile::attributesChangedLocked(const vault::FileMeta& saved, bool timeChanged) {
  meta_.mode = saved.mode;
  // On a mode change alone, meta_.mtime may be the time of a write not yet stored, which the saved
  // time would overwrite.
  if (timeChanged) meta_.mtime = saved.mtime;
  changed_ = nowNanos();
}

// True only for the moment of the call: a write may follow as soon as mu_ is given back.
bool OpenFile::quiet() {
  std::lock_guard lock(mu_);
  return released_ || !writable_ || !dirty_;
}

namespace {

// A handle's starting state for an existing file.
struct Contents {
  SecretBuffer data;
  vault::FileMeta meta;
  int64_t changed = 0;  // change time
  bool dirty = false;
};

// A truncating writer reads nothing (the old contents are being thrown
// away) but is still asked, as "truncate"; every other opener decrypts.
// `info`: the stored file's.
Result<Contents> existingContents(access::Volume& volume, const Context& ctx,
                                  std::string_view virtualPath, const struct stat& info,
                                  bool writable, bool truncate,
                                  access::Wait wait = access::Wait::kMay) {
  vault::FileMeta meta = volume.storage().fileMeta(virtualPath, &info);
  if (writable && truncate) {
    TRY(volume.unlockIdentity(ctx, virtualPath, "truncate", wait));
    meta.mtime = nowNanos();
    // Starts dirty so that the emptied file is stored even if nothing is ever written. Nothing is
    // persisted here, so that happens at the first flush or release.
    return Contents{SecretBuffer(), meta, meta.mtime, true};
  }
  auto data =
      TRY(volume.decryptFile(ctx, virtualPath, writable ? "read/write" : "read", wait));
  return Contents{std::move(data), meta, toNanos(changeTime(info)), false};
}

std::unique_ptr<OpenFile> makeHandle(access::Volume& volume, std::string_view virtualPath,
                                     Contents contents, bool writable, int flags,
                                     vault::LockRelease unlock) {
  return std::make_unique<OpenFile>(volume, std::string(virtualPath), std::move(contents.data),
                                    contents.meta, contents.changed, writable,
                                    (flags & O_APPEND) != 0,
                                    contents.dirty, std::move(unlock));
}

}  // namespace

// `unlock` moves into the handle only in the last step; any earlier return still owns it and so
// gives the locks back.
Result<std::unique_ptr<OpenFile>> openFileLocked(access::Volume& volume, const Context& ctx,
                                                 std::string_view virtualPath, int flags,
                                                 vault::LockRelease unlock, access::Wait wait) {
  TRY(vault::validateRelativePath(virtualPath));
  auto& storage = volume.storage();
  const bool writable = writableFlags(flags);
  const vault::VirtualType type = TRY(storage.virtualType(virtualPath));
  if (type.isDirectory) return fail(errnoError(EISDIR));
  Contents contents = TRY(existingContents(volume, ctx, virtualPath, type.info, writable,
                                           (flags & O_TRUNC) != 0, wait));
  return makeHandle(volume, virtualPath, std::move(contents), writable, flags, std::move(unlock));
}

Result<std::unique_ptr<OpenFile>> createFile(access::Volume& volume, const Context& ctx,
                                             std::string_view virtualPath, int flags,
                                             uint32_t mode, vault::LockRelease unlock) {
  TRY(vault::validateRelativePath(virtualPath));
  auto& storage = volume.storage();

  auto type = storage.virtualType(virtualPath);
  // ENOENT just means the name is free; any other error ends the call.
  if (!type && type.error().errnum() != ENOENT) return fail(type.error());
  if (type && type->isDirectory) return fail(errnoError(EISDIR));
  if (type && (flags & O_EXCL)) return fail(errnoError(EEXIST));
  const bool writable = writableFlags(flags);

  Contents contents;
  if (!type) {
    TRY(volume.unlockIdentity(ctx, virtualPath, "create"));
    contents.meta = vault::FileMeta{0, mode & 0777, nowNanos()};
    contents.changed = contents.meta.mtime;
    // Stored already, so the contents stay marked unchanged and a close without a write stores
    // nothing more.
    TRY(storage.persistFile(virtualPath, {}, contents.meta));
  } else {
    // existingContents heeds O_TRUNC only for a writer and would otherwise ignore it silently.
    if ((flags & O_TRUNC) && !writable) return fail(errnoError(EACCES));
    contents = TRY(existingContents(volume, ctx, virtualPath, type->info, writable,
                                    (flags & O_TRUNC) != 0));
  }
  return makeHandle(volume, virtualPath, std::move(contents), writable, flags, std::move(unlock));
}

}  // namespace cofrix::fs
