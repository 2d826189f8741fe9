// Encrypted file contents: reading them into memory, storing them, removing them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "age/age.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/unix_time.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {

Result<SecretBuffer> Storage::decryptFileWithIdentity(std::string_view virtualPath,
                                                     const age::X25519Identity& identity) const {
  const OpenedStored file = TRY(openStored(virtualPath));
  return decryptOpened(virtualPath, file, identity);
}

Result<OpenedStored> Storage::openStored(std::string_view virtualPath) const {
  const EntryAt file = TRY(locateFile(virtualPath));
  OpenedStored opened;
  opened.fd = UniqueFd(::openat(file.dir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.fd) return failErrno("open " + file.shown);
  if (::fstat(opened.fd.get(), &opened.info) != 0) return failErrno("stat " + file.shown);
  return opened;
}

Result<SecretBuffer> Storage::decryptOpened(std::string_view virtualPath, const OpenedStored& file,
                                            const age::X25519Identity& identity) const {
  FdPositionalSource source(file.fd.get());
  const age::Identity* identities[] = {&identity};
  auto decryptor =
      age::WholeDecryptor::open(source, static_cast<uint64_t>(file.info.st_size), identities);
  if (!decryptor) return failWrap("decrypt " + std::string(virtualPath), decryptor.error());
  // The size is known before a byte is decrypted, so an oversized file
  // costs no memory.
  if (decryptor->plaintextSize() > static_cast<uint64_t>(maxFileSize_))
    return fail(ErrFileTooLarge);
  SecretBuffer plaintext;
  TRY(plaintext.resize(static_cast<size_t>(decryptor->plaintextSize()),
                       SecretBuffer::Prefault::kLater));
  if (auto done = decryptor->decryptInto(plaintext.span()); !done)
    return failWrap("read decrypted " + std::string(virtualPath), done.error());
  return plaintext;
}

Result<std::optional<struct stat>> Storage::statStored(std::string_view virtualPath) const {
  auto located = locateFile(virtualPath);
  if (!located && located.error().errnum() == ENOENT) return std::optional<struct stat>();
  const EntryAt file = TRY(std::move(located));
  struct stat st {};
  if (::fstatat(file.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return failErrno("stat " + file.shown);
  }
  return std::optional(st);
}

Sighting Storage::noteStored(std::string_view virtualPath, const struct stat& info) {
  return versions_.see(metadataKey(virtualPath), StoredFile::of(info));
}

Result<void> Storage::persistFile(std::string_view virtualPath, std::span<const uint8_t> plaintext,
                                  const FileMeta& meta) {
  return store(virtualPath, plaintext, meta, false);
}

Result<void> Storage::persistContents(std::string_view virtualPath,
                                      std::span<const uint8_t> plaintext, const FileMeta& meta) {
  return store(virtualPath, plaintext, meta, true);
}

// A new file's entry is saved before the file exists, so an index with no
// room refuses it first and a crash in between leaves an entry the loader
// drops. New contents of a known file are stored first: from then on they
// are the file's, and the index follows (its size is read back from the
// stored file should the service stop before a save succeeds).
Result<void> Storage::store(std::string_view virtualPath, std::span<const uint8_t> plaintext,
                            const FileMeta& meta, bool keepMode) {
  if (plaintext.size() > static_cast<uint64_t>(maxFileSize_)) return fail(ErrFileTooLarge);
  const std::string key = metadataKey(virtualPath);
  const int64_t mtime = meta.mtime == 0 ? nowNanos() : meta.mtime;
  FileMeta stored{plaintext.size(), meta.mode & 0777, mtime};

  const std::optional<FileMeta> known = indexedFile(key);
  if (!known) {
    IndexChange added;
    added.files[key] = stored;
    auto indexed = changeIndex(added);
    if (!indexed) return fail(namingRefused("create " + key, indexed.error()));
    const IndexChange& undo = *indexed;
    auto written = writeEncrypted(virtualPath, plaintext);
    if (!written) {
      recordMade(undo);
      return fail(written.error());
    }
    versions_.wrote(key, written->stored);
    return {};
  }
  auto [replaced, written] = TRY(writeEncrypted(virtualPath, plaintext));
  versions_.wrote(key, written);
  // Not an error of the store: a later save writes it.
  (void)index_->commitMadeWith([&](const Metadata& m) {
    // The mode as it is now: a chmod may have come meanwhile.
    if (auto it = m.files.find(key); keepMode && it != m.files.end()) stored.mode = it->second.mode;
    IndexChange updated;
    updated.files[key] = stored;
    return updated;
  });
  // Freed only now, so the index's sync does not wait for the freeing.
  if (replaced) retired_.add(std::move(replaced));
  return {};
}

Result<Storage::Written> Storage::writeEncrypted(std::string_view virtualPath,
                                         std::span<const uint8_t> plaintext) {
  const EntryAt file = TRY(locateFile(virtualPath, Parents::kCreate));
  TemporaryFile tmp =
      TRY(TemporaryFile::createAt(file.dir.get(), path::dir(file.shown), kContentsTempPrefix, 0600));
  WritebackSink sink(tmp.fd());
  const age::Recipient* recipients[] = {&recipient_};
  auto encryptor = TRY(age::Encryptor::begin(sink, recipients));
  TRY(encryptor.write(plaintext));
  TRY(encryptor.close());
  struct stat made {};
  if (::fstat(tmp.fd(), &made) != 0) return failErrno("stat " + file.shown);
  UniqueFd replaced = holdIfLarge(file.dir.get(), file.name);
  TRY(tmp.replaceAt(file.name));
  // Taken again after the rename, which moves the change time, when it is
  // still the file just made; else what is there now is not ours.
  struct stat now {};
  if (::fstatat(file.dir.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
    made = now;
  }
  return Written{std::move(replaced), StoredFile::of(made)};
}

// An ownership change to the same owner changes nothing but the change time.
Result<void> Storage::markChanged(std::string_view virtualPath) {
  const EntryAt file = TRY(locateFile(virtualPath));
  struct stat before {}, after {};
  const bool seen = ::fstatat(file.dir.get(), file.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (::fchownat(file.dir.get(), file.name.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                 AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("mark " + file.shown + " changed");
  if (seen && ::fstatat(file.dir.get(), file.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0)
    versions_.touched(metadataKey(virtualPath), StoredFile::of(before), StoredFile::of(after));
  return {};
}

Result<void> Storage::removeProtectedFile(std::string_view virtualPath) {
  const std::string paths[] = {std::string(virtualPath)};
  auto names = tryLockNameChange(paths);
  // The wording of the system's EBUSY text where the program is at home.
  if (!names) return fail(Error::fromErrno(EBUSY));
  return removeProtectedFileLocked(virtualPath);
}

// The file goes first: once it is gone the removal has happened, whatever
// the index manages to save.
Result<void> Storage::removeProtectedFileLocked(std::string_view virtualPath) {
  const EntryAt file = TRY(locateFile(virtualPath));
  if (::unlinkat(file.dir.get(), file.name.c_str(), 0) != 0) return failErrno("remove " + file.shown);
  syncChangedDirectory(file.dir.get(), path::dir(file.shown));
  IndexChange removed;
  // The link record stays: the link synchronizer settles it.
  removed.files[metadataKey(virtualPath)] = std::nullopt;
  recordMade(removed);
  return {};
}

Result<std::optional<Error>> Storage::removeEncryptedFile(std::string_view virtualPath) {
  auto located = locateFile(virtualPath);
  if (!located && located.error().errnum() == ENOENT) return std::optional<Error>();
  const EntryAt file = TRY(std::move(located));
  if (::unlinkat(file.dir.get(), file.name.c_str(), 0) != 0 && errno != ENOENT)
    return failErrno("unlink " + file.shown);
  const std::string keys[] = {metadataKey(virtualPath)};
  versions_.forget(keys);
  std::vector<Error> cleanup;
  if (auto r = syncFile(file.dir.get()); !r && r.error().errnum() != EINVAL)
    cleanup.push_back(r.error());
  if (auto r = pruneEmptyDirectories(virtualPath); !r) cleanup.push_back(r.error());
  if (cleanup.empty()) return std::optional<Error>();
  return cleanup.size() == 1 ? cleanup.front() : Error::join(std::move(cleanup));
}

Result<void> Storage::pruneEmptyDirectories(std::string_view virtualPath) {
  std::string dir = path::dir(path::clean(virtualPath));
  while (dir != kFilesDir && dir != "." && dir.starts_with(std::string(kFilesDir) + "/")) {
    const EntryAt at = TRY(locateDirectory(dir));
    if (::unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return {};
      if (errno != ENOENT) return failErrno("remove empty directory " + at.shown);
    }
    dir = path::dir(dir);
  }
  return {};
}

}  // namespace cofrix::vault
