#include "fs/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/path.h"
#include "base/unix_time.h"
#include "base/rwlock.h"
#include "base/stat_time.h"
#include "control/control_attributes.h"
#include "fs/inode_table.h"
#include "host/paths.h"
#include "host/process.h"
#include "vault/layout.h"

namespace cofrix::fs {
namespace {

Error errnoError(int n) { return Error::fromErrno(n); }

bool notFound(const Error& e) { return e.errnum() == ENOENT; }

// How long a name change, an edit session or a writer waits for handles
// that are only being released.
constexpr auto kReleaseGrace = std::chrono::seconds(2);

bool writableFlags(int flags) {
  const int access = flags & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

}  // namespace

struct stat fillDirectoryAttr(const struct stat& info, uint64_t ino) {
  struct stat st = info;
  st.st_ino = ino;
  return st;
}

Result<Filesystem::Child> Filesystem::child(uint64_t parent, std::string_view name,
                                            int invalidName) {
  InodeTable::Location at = TRY(inodes_.locate(parent));
  if (!at.isDir) return fail(errnoError(ENOTDIR));
  if (!vault::validateName(name)) return fail(errnoError(invalidName));
  std::string relative = childRelativePath(at.relative, name);
  std::string virtualPath = virtualPathOf(relative);
  return Child{std::move(at), std::move(relative), std::move(virtualPath)};
}

struct stat Filesystem::attrOf(const std::string& virtualPath, const vault::VirtualType& type,
                               bool isRoot) {
  if (type.isDirectory) {
    return fillDirectoryAttr(type.info, isRoot ? kRootInode : stableInode(virtualPath));
  }
  const auto& storage = volume_.storage();
  vault::FileMeta meta = storage.fileMeta(virtualPath, &type.info);
  // The stored file's change time moves with every change of the file,
  // its attributes included (see changeFileAttributes).
  return fillFileAttr(meta.size, meta.mode, meta.mtime, toNanos(changeTime(type.info)),
                      storage.uid(), storage.gid(), stableInode(virtualPath));
}

Result<Entry> Filesystem::lookup(uint64_t parent, std::string_view name) {
  Child c = TRY(child(parent, name, ENOENT));
  vault::VirtualType type = TRY(volume_.storage().virtualType(c.virtualPath));
  Entry entry{stableInode(c.virtualPath), attrOf(c.virtualPath, type, false)};
  inodes_.remember(parent, name, entry.ino, type.isDirectory);
  return entry;
}

std::shared_ptr<OpenFile> Filesystem::openHandle(const std::string& virtualPath,
                                                 bool writableOnly) const {
  auto writer = files_.find(
      [&](const OpenFile& f) { return f.writable() && f.virtualPath() == virtualPath; });
  if (writer || writableOnly) return writer;
  return files_.find([&](const OpenFile& f) { return f.virtualPath() == virtualPath; });
}

Result<struct stat> Filesystem::getattr(uint64_t ino) {
  InodeTable::Location at = TRY(inodes_.locate(ino));
  std::string virtualPath = virtualPathOf(at.relative);
  // The kernel asks by node even for an open file (fstat): an open file
  // shows its unsaved contents.
  if (!at.isDir) {
    if (auto handle = openHandle(virtualPath, false)) {
      if (auto attr = handle->getattr()) return attr;
    }
  }
  // A node keeps its kind, so only its own vault entry is looked up.
  vault::VirtualType type = TRY(volume_.storage().entryType(virtualPath, at.isDir));
  return attrOf(virtualPath, type, ino == kRootInode);
}

uint64_t Filesystem::addHandle(std::shared_ptr<OpenFile> handle) {
  const uint64_t id = files_.add(std::move(handle));
  changes_.notify();
  return id;
}

Result<void> Filesystem::releaseHandle(uint64_t id, std::string* path) {
  ++releasing_;
  Result<void> released;
  if (auto handle = files_.take(id)) {
    if (path) *path = handle->virtualPath();
    released = handle->release();
  }
  --releasing_;
  changes_.notify();
  return released;
}

void Filesystem::abandonHandle(uint64_t id) {
  if (auto handle = files_.take(id)) handle->abandon();
  changes_.notify();
}

Result<struct stat> Filesystem::setattr(const Context& ctx, uint64_t ino,
                                        const AttrChanges& changes,
                                        const std::shared_ptr<OpenFile>& handle) {
  InodeTable::Location at = TRY(inodes_.locate(ino));
  const std::string virtualPath = virtualPathOf(at.relative);
  auto& storage = volume_.storage();
  if (changes.uid && *changes.uid != storage.uid()) return fail(errnoError(EPERM));
  if (changes.gid && *changes.gid != storage.gid()) return fail(errnoError(EPERM));
  if (handle) {
    if (changes.size) TRY(handle->truncate(*changes.size));
    TRY(changeAttributes(virtualPath, changes));
    return handle->getattr();
  }
  vault::VirtualType type = TRY(storage.virtualType(virtualPath));

  if (type.isDirectory) {
    const UniqueFd dir = TRY(storage.openDirectory(virtualPath));
    if (changes.mode && ::fchmod(dir.get(), *changes.mode & 0777) != 0) {
      return failErrno("chmod " + virtualPath);
    }
    if (changes.atime || changes.mtime) {
      struct stat current;
      if (::fstat(dir.get(), &current) != 0) return failErrno("lstat " + virtualPath);
      // A time not given takes the directory's modification time.
      const timespec kept = modificationTime(current);
      const timespec times[2] = {changes.atime ? toTimespec(*changes.atime) : kept,
                                 changes.mtime ? toTimespec(*changes.mtime) : kept};
      if (::futimens(dir.get(), times) != 0) return failErrno("chtimes " + virtualPath);
    }
    return getattr(ino);
  }
  if (changes.size) TRY(truncateByPath(ctx, virtualPath, *changes.size));
  TRY(changeAttributes(virtualPath, changes));
  return getattr(ino);
}

// A size change by path is an open for reading and writing, asked as one:
// through a writer's handle when one is open, and otherwise after readers as
// a writer comes after them.
Result<void> Filesystem::truncateByPath(const Context& ctx, const std::string& virtualPath,
                                        uint64_t size) {
  std::optional<EventCount::Deadline> readersDeadline;
  for (;;) {
    const uint64_t seen = changes_.current();
    if (auto locks = volume_.storage().tryAcquireOpenLock(virtualPath, true)) {
      auto handle = openFileLocked(volume_, ctx, virtualPath, O_RDWR, std::move(*locks));
      changes_.notify();
      if (!handle) return fail(handle.error());
      Result<void> truncated = (*handle)->truncate(size);
      Result<void> flushed = truncated ? (*handle)->flush() : Result<void>{};
      (void)(*handle)->release();
      changes_.notify();
      if (!truncated) return truncated;
      return flushed;
    }
    // A writer holds the file: the change goes through its handle, which
    // stores it, once this request is authorized on its own.
    if (auto writer = openHandle(virtualPath, true)) {
      TRY(volume_.unlockIdentity(ctx, virtualPath, "read/write"));
      auto truncated = writer->truncate(size);
      if (truncated) {
        // Released meanwhile: the release stored the change.
        auto flushed = writer->flush();
        if (!flushed && flushed.error().errnum() == EBADF) return {};
        return flushed;
      }
      // Released before: go by path after all.
      if (truncated.error().errnum() != EBADF) return truncated;
      continue;
    }
    // Readers (whose closing needs nothing of the kernel's locks) get the
    // moment a writer gives them; an open still on its way is waited for.
    if (openHandle(virtualPath, false)) {
      if (!readersDeadline) readersDeadline = std::chrono::steady_clock::now() + kReleaseGrace;
      if (!TRY(changes_.waitPast(ctx, seen, *readersDeadline))) return fail(errnoError(EBUSY));
      continue;
    }
    TRY(changes_.waitPast(ctx, seen));
  }
}

// Mode and time go to the index at once, without a path lock, and every
// open handle of the file follows. A writer's store under way finishes
// first: made after it began, the change would be undone by its end.
Result<void> Filesystem::changeAttributes(const std::string& virtualPath,
                                          const AttrChanges& changes) {
  if (!changes.mode && !changes.mtime) return {};
  auto& storage = volume_.storage();
  const vault::VirtualType file = TRY(storage.entryType(virtualPath, false));
  auto save = [&] {
    return storage.changeFileAttributes(virtualPath, changes.mode, changes.mtime, &file.info);
  };
  const bool timeChanged = changes.mtime.has_value();
  const std::shared_ptr<OpenFile> writer = openHandle(virtualPath, true);
  const vault::FileMeta saved = TRY(writer ? writer->changeAttributes(save, timeChanged) : save());
  for (const auto& f : files_.all()) {
    if (f != writer && f->virtualPath() == virtualPath) f->attributesChanged(saved, timeChanged);
  }
  return {};
}

Result<vault::LockRelease> Filesystem::lockNames(const Context& ctx,
                                                std::span<const std::string> paths) {
  auto& storage = volume_.storage();
  const auto deadline = std::chrono::steady_clock::now() + kReleaseGrace;
  for (;;) {
    const uint64_t seen = changes_.current();
    if (auto locked = storage.tryLockNameChange(paths)) {
      // An open that found the entry locked waits for the next change.
      auto held = std::make_shared<vault::LockRelease>(std::move(*locked));
      return vault::LockRelease([this, held] {
        held->release();
        changes_.notify();
      });
    }
    if (!onlyQuietHandlesOpen(paths)) return fail(errnoError(EBUSY));
    if (!TRY(changes_.waitPast(ctx, seen, deadline))) return fail(errnoError(EBUSY));
  }
}

// Every holder of the entries' locks is a handle with nothing unsaved
// (closed, most likely, its release on the way) or one being released.
bool Filesystem::onlyQuietHandlesOpen(std::span<const std::string> paths) {
  auto touches = [&](const std::string& file) {
    return std::ranges::any_of(paths, [&](const std::string& p) {
      return file == p || (file.size() > p.size() && file.starts_with(p) && file[p.size()] == '/');
    });
  };
  int quiet = 0;
  for (const auto& f : files_.all()) {
    if (!touches(f->virtualPath())) continue;
    if (!f->quiet()) return false;
    ++quiet;
  }
  return volume_.storage().nameChangeUsers(paths) <= quiet + releasing_.load();
}

Result<std::vector<DirEntry>> Filesystem::list(uint64_t ino) {
  InodeTable::Location at = TRY(inodes_.locate(ino));
  if (!at.isDir) return fail(errnoError(ENOTDIR));
  std::vector<DirEntry> out;
  for (auto& e : TRY(volume_.storage().listDirectory(virtualPathOf(at.relative)))) {
    const uint64_t child = stableInode(virtualPathOf(childRelativePath(at.relative, e.name)));
    out.push_back({std::move(e.name), e.isDirectory, child});
  }
  return out;
}

Result<Entry> Filesystem::mkdir(const Context& ctx, uint64_t parent, std::string_view name,
                               uint32_t mode) {
  Child c = TRY(child(parent, name, EINVAL));
  if (vault::hasEncryptedSuffix(name)) return fail(errnoError(EINVAL));
  auto& storage = volume_.storage();
  auto names = TRY(lockNames(ctx, std::span(&c.virtualPath, 1)));
  auto existing = storage.virtualType(c.virtualPath);
  if (existing) return fail(errnoError(EEXIST));
  if (!notFound(existing.error())) return fail(existing.error());

  const struct stat info = TRY(storage.makeDirectory(c.virtualPath, mode));
  Entry entry{stableInode(c.virtualPath), {}};
  entry.attr = fillDirectoryAttr(info, entry.ino);
  inodes_.remember(parent, name, entry.ino, true);
  return entry;
}

Result<void> Filesystem::unlink(const Context& ctx, uint64_t parent, std::string_view name) {
  Child c = TRY(child(parent, name, EINVAL));
  auto& storage = volume_.storage();
  auto names = TRY(lockNames(ctx, std::span(&c.virtualPath, 1)));
  vault::VirtualType type = TRY(storage.virtualType(c.virtualPath));
  if (type.isDirectory) return fail(errnoError(EISDIR));
  TRY(storage.removeProtectedFileLocked(c.virtualPath));
  inodes_.removed(parent, name);
  recordChange(ctx, access::Decision::kDeleted, "delete", c.virtualPath);
  return {};
}

Result<void> Filesystem::rmdir(const Context& ctx, uint64_t parent, std::string_view name) {
  Child c = TRY(child(parent, name, EINVAL));
  auto& storage = volume_.storage();
  auto names = TRY(lockNames(ctx, std::span(&c.virtualPath, 1)));
  vault::VirtualType type = TRY(storage.virtualType(c.virtualPath));
  if (!type.isDirectory) return fail(errnoError(ENOTDIR));
  TRY(storage.removeDirectory(c.virtualPath));
  inodes_.removed(parent, name);
  return {};
}

Result<void> Filesystem::rename(const Context& ctx, uint64_t parent, std::string_view name,
                                uint64_t newParent, std::string_view newName, unsigned flags) {
  // Exchange, no-replace and whiteout renames are not offered.
  if (flags != 0) return fail(errnoError(ENOTSUP));
  Child from = TRY(child(parent, name, EINVAL));
  Child to = TRY(child(newParent, newName, EINVAL));
  if (from.relative == to.relative) return {};

  auto& storage = volume_.storage();
  const std::string touched[] = {from.virtualPath, to.virtualPath};
  auto names = TRY(lockNames(ctx, touched));
  vault::VirtualType type = TRY(storage.virtualType(from.virtualPath));
  if (type.isDirectory && vault::hasEncryptedSuffix(newName)) return fail(errnoError(EINVAL));
  auto target = storage.virtualType(to.virtualPath);
  if (!target && !notFound(target.error())) return fail(target.error());
  if (target && type.isDirectory && !target->isDirectory) return fail(errnoError(ENOTDIR));
  if (target && !type.isDirectory && target->isDirectory) return fail(errnoError(EISDIR));

  // Moved away from its missing link's name (restored elsewhere, or adopted
  // where its link went), it is no longer kept for deletion.
  const bool kept = !type.isDirectory && keptForMissingLink(from.virtualPath);
  TRY(storage.renameEntry(from.virtualPath, to.virtualPath, type.isDirectory));
  inodes_.moved(parent, name, newParent, newName);
  if (kept) recordChange(ctx, access::Decision::kRestored, "restore", to.virtualPath);
  return {};
}

// The locks come first: an open that waits for them has not been let in,
// so a stopping mount does not wait for it.
Result<Filesystem::Opened> Filesystem::open(const Context& ctx, uint64_t ino, int flags,
                                            access::Wait wait) {
  InodeTable::Location at = TRY(inodes_.locate(ino));
  if (at.isDir) return fail(errnoError(EISDIR));
  const std::string virtualPath = virtualPathOf(at.relative);
  auto opened = [&]() -> Result<Opened> {
    auto locks = TRY(openLocks(ctx, virtualPath, writableFlags(flags), wait));
    OpenGate::Pass pass = TRY(gate_.enter(ctx));
    auto handle = openFileLocked(volume_, pass.ctx(), virtualPath, flags, std::move(locks), wait);
    if (!handle) return fail(pass.failure(handle.error()));
    const bool writable = (*handle)->writable();
    return Opened{addHandle(std::move(*handle)), writable};
  }();
  // A failed open gave its locks back, which someone may wait for.
  if (!opened) changes_.notify();
  return opened;
}

Result<vault::LockRelease> Filesystem::openLocks(const Context& ctx,
                                                 const std::string& virtualPath, bool writable,
                                                 access::Wait wait) {
  auto& storage = volume_.storage();
  if (wait == access::Wait::kNever) {
    auto locks = storage.tryAcquireOpenLock(virtualPath, writable);
    if (!locks) return fail(access::ErrWouldWait);
    return std::move(*locks);
  }
  if (writable) return writerLocks(ctx, virtualPath);
  return storage.acquireOpenLock(ctx, virtualPath, false);
}

Result<std::pair<Entry, uint64_t>> Filesystem::create(const Context& ctx, uint64_t parent,
                                                      std::string_view name, int flags,
                                                      uint32_t mode) {
  Child c = TRY(child(parent, name, EINVAL));
  auto result = [&]() -> Result<std::pair<Entry, uint64_t>> {
    auto locks = TRY(writerLocks(ctx, c.virtualPath));
    OpenGate::Pass pass = TRY(gate_.enter(ctx));
    auto created = createFile(volume_, pass.ctx(), c.virtualPath, flags, mode, std::move(locks));
    if (!created) return fail(pass.failure(created.error()));
    std::unique_ptr<OpenFile> handle = std::move(*created);
    auto attr = handle->getattr();
    if (!attr) {
      (void)handle->release();
      return fail(attr.error());
    }
    Entry entry{stableInode(c.virtualPath), *attr};
    inodes_.remember(parent, name, entry.ino, false);
    return std::pair{entry, addHandle(std::move(handle))};
  }();
  if (!result) changes_.notify();
  return result;
}

std::vector<std::pair<std::string, Error>> Filesystem::storeForStop(
    std::chrono::steady_clock::time_point deadline) {
  (void)gate_.shut(deadline);
  std::vector<std::pair<std::string, Error>> lost;
  for (const auto& handle : files_.all()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!handle->quiet()) lost.emplace_back(handle->virtualPath(), Error("no time left to store"));
      continue;
    }
    if (auto stored = handle->seal(); !stored)
      lost.emplace_back(handle->virtualPath(), stored.error());
  }
  changes_.notify();
  return lost;
}

Result<void> Filesystem::setxattr(const Context& ctx, uint64_t ino, std::string_view name,
                                  std::string_view value) {
  InodeTable::Location at = TRY(inodes_.locate(ino));
  if (at.isDir && at.relative.empty() && name == control::kTrashAttribute)
    return trashCommand(ctx, value);
  if (at.isDir && at.relative.empty() && name == control::kOwnCommandAttribute) {
    if (!value.empty()) return fail(errnoError(EINVAL));
    return volume_.ownCommands().announce(ctx.caller() ? host::processOfThread(ctx.caller()->pid)
                                                       : 0);
  }
  if (at.isDir) return fail(errnoError(EINVAL));
  const std::string virtualPath = virtualPathOf(at.relative);
  if (name == control::kLinkTargetAttribute) return setLinkMarker(ctx, virtualPath, value);
  if (name == control::kEditSessionAttribute) return setEditSession(ctx, virtualPath, value);
  if (name == control::kKeepVersionAttribute) return keepVersion(ctx, virtualPath);
  return fail(errnoError(ENOTSUP));
}

// Keeping a version reveals nothing and changes no contents: no
// authorization is asked.
Result<void> Filesystem::keepVersion(const Context& ctx, const std::string& virtualPath) {
  TRY(volume_.storage().keepVersion(virtualPath, nowNanos()));
  recordChange(ctx, access::Decision::kVersionKept, "keep", virtualPath);
  return {};
}

Result<void> Filesystem::trashCommand(const Context& ctx, std::string_view value) {
  auto command = control::parseTrashCommand(value);
  if (!command) return fail(Error::wrap(command.error().message(), errnoError(EINVAL)));
  auto& storage = volume_.storage();
  if (command->word == "delete") {
    const std::string key = storage.readIndex([&](const vault::Metadata& m) {
      auto kept = m.kept.find(command->id);
      return kept == m.kept.end() ? std::string() : kept->second.key;
    });
    TRY(storage.forgetKept(command->id));
    if (!key.empty()) recordChange(ctx, access::Decision::kDeleted, "delete", key);
    return {};
  }
  const std::string virtualPath = std::string(vault::kFilesDir) + command->hostPath;
  TRY(storage.restoreKept(command->id, virtualPath));
  recordChange(ctx, access::Decision::kRestored, "restore", virtualPath);
  return {};
}

void Filesystem::recordChange(const Context& ctx, access::Decision decision,
                              std::string_view operation, std::string_view virtualPath) {
  access::AccessLog* log = volume_.accessLog();
  if (!log) return;
  log->record(decision, operation, vault::promptPath(virtualPath),
              ctx.caller() ? ctx.caller()->pid : 0);
}

bool Filesystem::keptForMissingLink(const std::string& virtualPath) const {
  const std::string key = vault::metadataKey(virtualPath);
  return volume_.storage().readIndex([&](const vault::Metadata& m) {
    auto state = m.linkStates.find(key);
    auto link = m.links.find(key);
    return state != m.linkStates.end() && state->second.missingSince != 0 &&
           link != m.links.end() && !link->second.empty();
  });
}

Result<void> Filesystem::setLinkMarker(const Context& ctx, const std::string& virtualPath,
                                       std::string_view value) {
  auto target = control::parseLinkTarget(value);
  if (!target) return fail(Error::wrap(target.error().message(), errnoError(EINVAL)));
  const std::string original = TRY(vault::originalPath(virtualPath));
  // Only the file's own path in this mount: a link recorded elsewhere would
  // be repointed into the mount, or deleted, by the synchronizer.
  auto expected = host::mountedPath(mountPoint_, original);
  if (!expected || path::clean(*expected) != *target) return fail(errnoError(EINVAL));
  // Only a link that really stands at the file's host path and points at
  // this very file is recorded.
  host::LinkInspection link = TRY(host::inspectProtectedLink(original));
  if (!link.isLink || link.target != *target) return fail(errnoError(EINVAL));
  // Where it stands, so that the link missing from there later is told
  // apart from a directory moved or unmounted.
  struct stat dir;
  if (::stat(path::dir(original).c_str(), &dir) != 0) return failErrno("stat " + path::dir(original));
  const vault::LinkState seen{static_cast<uint64_t>(dir.st_dev), static_cast<uint64_t>(dir.st_ino), 0};
  const bool kept = keptForMissingLink(virtualPath);
  TRY(volume_.storage().setLinkTarget(virtualPath, *target, seen));
  if (kept) recordChange(ctx, access::Decision::kRestored, "restore", virtualPath);
  return {};
}

Result<void> Filesystem::setEditSession(const Context& ctx, const std::string& virtualPath,
                                        std::string_view value) {
  auto command = control::parseEditSessionCommand(value);
  if (!command) return fail(Error::wrap(command.error().message(), errnoError(EINVAL)));
  // The session belongs to the process, not to the thread that asked.
  const uint32_t pid = ctx.caller() ? host::processOfThread(ctx.caller()->pid) : 0;
  if (pid == 0) return fail(errnoError(EPERM));
  if (command->word == "end") return volume_.endEditSession(virtualPath, command->token, pid);
  if (command->word == "editor")
    return volume_.setEditSessionEditor(virtualPath, command->token, pid, command->editor);
  // Held through the prompt, so that no name change puts another file under
  // this name before the session is recorded.
  auto locks = TRY(readerLocks(ctx, virtualPath));
  return volume_.beginEditSession(ctx, virtualPath, command->token, pid);
}

// Never waits for a writer with unsaved contents: the kernel may hold the
// file's inode lock here, which that writer's next write needs. A writer
// with nothing unsaved is most likely closed, its release on the way, and
// gets a moment.
Result<vault::LockRelease> Filesystem::readerLocks(const Context& ctx,
                                                   const std::string& virtualPath) {
  const auto deadline = std::chrono::steady_clock::now() + kReleaseGrace;
  for (;;) {
    const uint64_t seen = changes_.current();
    if (auto locks = volume_.storage().tryAcquireOpenLock(virtualPath, false)) {
      return std::move(*locks);
    }
    if (auto writer = openHandle(virtualPath, true)) {
      if (!writer->quiet() || !TRY(changes_.waitPast(ctx, seen, deadline)))
        return fail(errnoError(EBUSY));
      continue;
    }
    TRY(changes_.waitPast(ctx, seen));
  }
}

// A reader may keep its file open for as long as it likes, so a writer
// gives up on the file's handles after the moment a name change gives them.
// An open still on its way (its user being asked) is waited for.
Result<vault::LockRelease> Filesystem::writerLocks(const Context& ctx,
                                                   const std::string& virtualPath) {
  for (;;) {
    auto [moment, cancel] = Context::withTimeout(ctx, kReleaseGrace);
    CancelOnExit ended(cancel);
    auto locks = volume_.storage().acquireOpenLock(moment, virtualPath, true);
    if (locks || ctx.done() || !locks.error().is(ErrDeadlineExceeded)) return locks;
    if (openHandle(virtualPath, false)) return fail(errnoError(EBUSY));
  }
}

Result<struct statvfs> Filesystem::statfs() {
  const std::string& root = volume_.storage().root();
  struct statvfs host;
  if (::statvfs(root.c_str(), &host) != 0) return failErrno("statfs " + root);
  struct statvfs out {};
  out.f_blocks = host.f_blocks;
  out.f_bfree = host.f_bfree;
  out.f_bavail = host.f_bavail;
  out.f_files = host.f_files;
  out.f_ffree = host.f_ffree;
  out.f_favail = host.f_favail;
  // Every file's stored name carries the suffix.
  const auto suffix = vault::kEncryptedSuffix.size();
  out.f_namemax = host.f_namemax > suffix ? host.f_namemax - suffix : 0;
  // Counts are in fundamental blocks; shown in units of the transfer size.
  if (host.f_frsize > 0 && host.f_bsize > host.f_frsize) {
    const auto ratio = host.f_bsize / host.f_frsize;
    out.f_blocks /= ratio;
    out.f_bfree /= ratio;
    out.f_bavail /= ratio;
  }
  out.f_bsize = host.f_bsize;
  out.f_frsize = host.f_bsize;
  return out;
}

}  // namespace cofrix::fs
