// An open vault's storage: virtual paths and their place on disk, encrypted
// contents, the metadata index, and the locks that order concurrent work.
// The identity gate and edit sessions sit above this, in access::Volume.
//
// Lock order, never waiting for an earlier lock while holding a later one:
//   0. name-change mutex (one name change at a time)
//   1. namespace lock   (shared by open handles and name changes; exclusive
//                        for the unprotect engine)
//   2. per-entry locks  (an open file's directories outermost first, then
//                        the file; a name change only tries them)
//   3. a handle's own mutex, or the unlock mutex of the access layer
//   4. the index's save mutex (held through a save's disk work)
//   5. the index's own lock, or the access layer's table mutex (leaves)
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "age/x25519.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rwlock.h"
#include "base/secret.h"
#include "base/secret_buffer.h"
#include "vault/config.h"
#include "vault/entry_at.h"
#include "vault/index_store.h"
#include "vault/metadata.h"
#include "vault/retired_files.h"
#include "vault/stored_versions.h"
#include "vault/virtual_path.h"

namespace cofrix::vault {

inline const Error ErrFileTooLarge("plaintext file exceeds the configured maximum size");


// Gives a lock back when called or destroyed, whichever comes first.
class LockRelease {
 public:
  LockRelease() = default;
  explicit LockRelease(std::function<void()> release) : release_(std::move(release)) {}
  LockRelease(LockRelease&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  LockRelease& operator=(LockRelease&& o) noexcept;
  ~LockRelease() { release(); }
  void release();

 private:
  std::function<void()> release_;
};

// An entry of the area as the mount shows it.
struct TreeEntry {
  std::string name;  // without the suffix, for a file
  bool isDirectory = false;
};

struct VirtualType {
  bool isDirectory = false;
  struct stat info {};
};

// An encrypted file opened for reading, as it was when opened.
struct OpenedStored {
  UniqueFd fd;
  struct stat info {};
};

class Storage {
 public:
  // Loads the public configuration and the (reconciled) metadata index.
  static Result<std::unique_ptr<Storage>> load(const std::string& vault, int64_t maxFileSize);
  // Saves what is still pending in the index, when it can.
  ~Storage();

  const std::string& root() const { return root_; }
  const PublicConfig& config() const { return config_; }
  const age::X25519Recipient& recipient() const { return recipient_; }
  int64_t maxFileSize() const { return maxFileSize_; }
  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }

  // Where a directory or an encrypted file sits in the vault's tree,
  // reached without following a symbolic link (see entry_at.h).
  Result<EntryAt> locateDirectory(std::string_view virtualPath,
                                 Parents parents = Parents::kMustExist) const;
  Result<EntryAt> locateFile(std::string_view virtualPath,
                            Parents parents = Parents::kMustExist) const;
  Result<UniqueFd> openDirectory(std::string_view virtualPath) const;
  Result<VirtualType> virtualType(std::string_view virtualPath) const;
  // The entry of a path whose kind is already known: only its own name is
  // looked up. Missing gives ENOENT, another kind EIO.
  Result<VirtualType> entryType(std::string_view virtualPath, bool directory) const;

  // The vault's tree, for the mount and for whatever else changes it.
  // Only what the mount can serve is listed: plain-named directories and
  // <name>.age files, by name; temporary files, x.age directories, links and
  // the rest stay out.
  Result<std::vector<TreeEntry>> listDirectory(std::string_view virtualPath) const;
  // Mode masked with 0777 (the process's umask applies); the new directory's
  // lstat. Nothing is left behind on failure.
  Result<struct stat> makeDirectory(std::string_view virtualPath, uint32_t mode);
  Result<void> removeDirectory(std::string_view virtualPath);
  // Moves a directory or an encrypted file (replacing an empty directory or
  // a file there) with its index entries. The entries' move is saved as one
  // record before the disk move, naming the source as it is on disk, so
  // wherever a crash cuts in the loader keeps it or leaves it out by what
  // the source's name holds. An error means nothing moved.
  Result<void> renameEntry(std::string_view from, std::string_view to, bool isDirectory);

  // At most maxFileSize bytes; the caller owns (and wipes) the result.
  Result<SecretBuffer> decryptFileWithIdentity(std::string_view virtualPath,
                                              const age::X25519Identity& identity) const;
  Result<OpenedStored> openStored(std::string_view virtualPath) const;
  Result<SecretBuffer> decryptOpened(std::string_view virtualPath, const OpenedStored& file,
                                     const age::X25519Identity& identity) const;
  // The encrypted file's lstat; nothing when there is none.
  Result<std::optional<struct stat>> statStored(std::string_view virtualPath) const;
  // Whether the stored file is the one the service last wrote or saw there.
  Sighting noteStored(std::string_view virtualPath, const struct stat& info);
  // Encrypts to the vault's recipient, replaces the stored file, then records
  // the plaintext's size with meta.mode and meta.mtime (0: now).
  Result<void> persistFile(std::string_view virtualPath, std::span<const uint8_t> plaintext,
                           const FileMeta& meta);
  // The same for new contents of a file already there: its recorded mode
  // stays (it changes on its own, through changeFileAttributes); meta.mode
  // is used only for a file the index does not know yet.
  Result<void> persistContents(std::string_view virtualPath, std::span<const uint8_t> plaintext,
                               const FileMeta& meta);
  // EBUSY when the file is open, or another name change or the unprotect
  // engine holds the names.
  Result<void> removeProtectedFile(std::string_view virtualPath);
  // For callers already holding the namespace lock exclusively.
  Result<void> removeProtectedFileLocked(std::string_view virtualPath);
  // Only the encrypted file (already gone counts as removed), then the
  // directories above it while they are empty, up to but not files/. What
  // fails after the removal, and so does not undo it, is returned.
  Result<std::optional<Error>> removeEncryptedFile(std::string_view virtualPath);

  // Metadata index: each change is saved before it is made, and one that
  // fails is not made.
  // `info` is the encrypted file's, used for the time of an unknown file.
  FileMeta fileMeta(std::string_view virtualPath, const struct stat* info) const;
  Result<void> setFileMeta(std::string_view virtualPath, uint64_t size, uint32_t mode, int64_t mtime);
  // Replaces the mode (masked with 0777) and time where given, keeping the
  // recorded size; returns the entry as saved. The stored file's change
  // time moves to now first: it is the file's as the mount shows it.
  Result<FileMeta> changeFileAttributes(std::string_view virtualPath, std::optional<uint32_t> mode,
                                        std::optional<int64_t> mtime, const struct stat* info);
  Result<void> removeFileMeta(std::string_view virtualPath);
  // An empty target forgets the link and its state; `state` (where the
  // link stands) is recorded with a target.
  Result<void> setLinkTarget(std::string_view virtualPath, std::string_view target,
                             std::optional<LinkState> state = std::nullopt);
  // States of links still recorded, in one change; others are passed by.
  Result<void> updateLinkStates(const std::map<std::string, LinkState>& states);
  std::vector<LinkRecord> linkRecords() const;

  // Earlier versions. keepVersion keeps the file's stored contents as they
  // are now, before new ones replace them; returns the version's id.
  Result<std::string> keepVersion(std::string_view virtualPath, int64_t keptAt);
  // Makes a kept version the stored file at `virtualPath`, which must not
  // exist yet while its directory does. EBUSY while names are locked.
  Result<void> restoreKept(std::string_view id, std::string_view virtualPath);
  // Deletes a kept version for good; one already gone counts as deleted.
  Result<void> forgetKept(std::string_view id);
  // Any change of the index, all or nothing; returns the change that undoes it.
  Result<IndexChange> changeIndex(const IndexChange& change);
  // `f` reads the index (never waiting for a save).
  template <typename F>
  auto readIndex(F&& f) const {
    return index_->read(std::forward<F>(f));
  }
  // Changes applied in memory whose save failed and waits for the next one.
  bool indexPending() const;
  // What loading the index found wrong with its journal, for the log.
  const std::vector<std::string>& indexLoadNotes() const;
  // Stored files left out of the index at load for want of room (their keys).
  const std::vector<std::string>& leftOutFiles() const { return index_->leftOut(); }

  // Per-file reader/writer locks of open files, keyed by metadata key.
  // Waits end with the token's error, holding nothing.
  Result<LockRelease> acquirePathLock(const Context& ctx, std::string_view virtualPath,
                                      bool exclusive);
  // The namespace lock shared, then the path lock.
  Result<LockRelease> acquireOpenLock(const Context& ctx, std::string_view virtualPath,
                                      bool exclusive);
  // The same without waiting: nothing when either lock is taken.
  std::optional<LockRelease> tryAcquireOpenLock(std::string_view virtualPath, bool exclusive);
  // Waiting with no way out, for callers that cannot be interrupted.
  LockRelease acquirePathLock(std::string_view virtualPath, bool exclusive);
  LockRelease acquireOpenLock(std::string_view virtualPath, bool exclusive);
  RWLock& namespaceLock() { return namespaceMu_; }
  // Holders and waiters of a path's lock; 0 once its entry is gone.
  int pathLockUsers(std::string_view virtualPath) const;

  // Locks what a name change touches, each path with everything below it,
  // without waiting for an open: nothing when any of them is open or being
  // opened, or the unprotect engine holds the names. Name changes take turns.
  std::optional<LockRelease> tryLockNameChange(std::span<const std::string> virtualPaths);
  // Holders and waiters of the locks tryLockNameChange would take.
  int nameChangeUsers(std::span<const std::string> virtualPaths) const;
  // Told of every name change once its locks are held, before it is made.
  using NameObserver = std::function<void(std::span<const std::string> virtualPaths)>;
  void observeNameChanges(NameObserver observer) { nameObserver_ = std::move(observer); }

 private:
  explicit Storage(std::unique_ptr<IndexStore> index) : index_(std::move(index)) {}
  struct PathLockEntry {
    RWLock lock;
    int users = 0;  // guarded by locksMu_
  };
  Result<void> store(std::string_view virtualPath, std::span<const uint8_t> plaintext,
                     const FileMeta& meta, bool keepMode);
  // Encrypts to a temporary file and renames it over the stored one, which
  // is returned still open when it is large (see holdIfLarge).
  struct Written {
    UniqueFd replaced;
    StoredFile stored;
  };
  Result<Written> writeEncrypted(std::string_view virtualPath, std::span<const uint8_t> plaintext);
  // Moves the stored file's change time to now, changing nothing else.
  Result<void> markChanged(std::string_view virtualPath);
  Result<void> moveEntry(std::string_view from, std::string_view to, bool isDirectory);
  // The directories above a removed file, while empty, up to but not files/.
  Result<void> pruneEmptyDirectories(std::string_view virtualPath);
  // For a change already made on disk: kept in memory when it cannot be saved yet.
  void recordMade(const IndexChange& change);
  std::optional<FileMeta> indexedFile(const std::string& key) const;
  struct HeldLock;
  std::shared_ptr<PathLockEntry> enterPath(const std::string& key);
  void leavePath(const std::string& key, const std::shared_ptr<PathLockEntry>& entry);
  std::vector<HeldLock> enterOpenPath(const std::string& key, bool exclusive);
  void releaseHeld(std::vector<HeldLock>& held);
  LockRelease heldRelease(std::vector<HeldLock> held, bool names);

  std::string root_;
  UniqueFd rootFd_;  // every path of the tree is reached from here
  PublicConfig config_;
  age::X25519Recipient recipient_{std::array<uint8_t, 32>{}};
  int64_t maxFileSize_ = 0;
  uint32_t uid_ = 0, gid_ = 0;

  std::unique_ptr<IndexStore> index_;
  mutable std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<PathLockEntry>> locks_;
  RWLock namespaceMu_;
  std::mutex nameChangeMu_;
  NameObserver nameObserver_;
  RetiredFiles retired_;
  StoredVersions versions_;
};

}  // namespace cofrix::vault
