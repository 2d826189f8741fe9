// Earlier versions of protected files, kept beside the tree for a while.
// Each is a hard link to the encrypted file as it was, so keeping one costs
// no copy and its contents never pass through memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "age/crypto.h"
#include "base/fileio.h"
#include "base/text.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

std::string keptEntry(std::string_view id) {
  return std::string(kKeptDir) + "/" + std::string(id) + std::string(kEncryptedSuffix);
}

Result<std::string> newKeptId() {
  std::array<uint8_t, 8> bytes{};
  TRY(age::crypto::randomBytes(bytes));
  return hexEncode(bytes);
}

}  // namespace

Result<std::string> Storage::keepVersion(std::string_view virtualPath, int64_t keptAt) {
  const std::string key = metadataKey(virtualPath);
  const std::optional<FileMeta> meta = indexedFile(key);
  if (!meta) return fail(ErrNotExist);
  const EntryAt file = TRY(locateFile(virtualPath));
  const std::string id = TRY(newKeptId());
  const EntryAt kept = TRY(locateEntry(rootFd_.get(), keptEntry(id), Parents::kCreate));
  // Recorded first: a crash before the link leaves a record the loader
  // drops, never a kept file nobody lists.
  IndexChange added;
  added.kept[id] = KeptVersion{key, keptAt, *meta};
  const IndexChange undo = TRY(changeIndex(added));
  struct stat before {}, after {};
  const bool seen = ::fstatat(file.dir.get(), file.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (::linkat(file.dir.get(), file.name.c_str(), kept.dir.get(), kept.name.c_str(), 0) != 0) {
    Error e = Error::fromErrno(errno, "keep " + file.shown);
    recordMade(undo);
    return fail(std::move(e));
  }
  // The new link moved the file's change time; it is still the same file.
  if (seen && ::fstatat(file.dir.get(), file.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0) {
    versions_.touched(key, StoredFile::of(before), StoredFile::of(after));
  }
  if (auto synced = syncFile(kept.dir.get()); !synced && synced.error().errnum() != EINVAL) {
    (void)::unlinkat(kept.dir.get(), kept.name.c_str(), 0);
    recordMade(undo);
    return failWrap("keep " + file.shown, synced.error());
  }
  return id;
}

Result<void> Storage::restoreKept(std::string_view id, std::string_view virtualPath) {
  const std::string key = metadataKey(virtualPath);
  const std::string paths[] = {std::string(virtualPath)};
  auto names = tryLockNameChange(paths);
  if (!names) return fail(Error::fromErrno(EBUSY));
  const std::optional<KeptVersion> version = index_->read([&](const Metadata& m) {
    auto it = m.kept.find(std::string(id));
    return it == m.kept.end() ? std::nullopt : std::optional(it->second);
  });
  if (!version) return fail(ErrNotExist);
  if (indexedFile(key)) return fail(Error::fromErrno(EEXIST, std::string(virtualPath) + " exists"));
  const EntryAt from = TRY(locateEntry(rootFd_.get(), keptEntry(id)));
  const EntryAt to = TRY(locateFile(virtualPath));
  // As a rename: the entry is copied first and the kept one leaves after.
  IndexChange copied;
  copied.files[key] = version->meta;
  const IndexChange undo = TRY(changeIndex(copied));
  if (::linkat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), 0) != 0) {
    Error e = Error::fromErrno(errno, "restore " + from.shown + " as " + to.shown);
    recordMade(undo);
    return fail(std::move(e));
  }
  (void)syncFile(to.dir.get());
  IndexChange left;
  left.kept[std::string(id)] = std::nullopt;
  recordMade(left);
  (void)::unlinkat(from.dir.get(), from.name.c_str(), 0);
  return {};
}

Result<void> Storage::forgetKept(std::string_view id) {
  IndexChange removed;
  removed.kept[std::string(id)] = std::nullopt;
  // Forgotten first: a crash before the unlink leaves a file the loader removes.
  TRY(changeIndex(removed));
  auto kept = locateEntry(rootFd_.get(), keptEntry(id));
  if (!kept && kept.error().errnum() == ENOENT) return {};
  if (!kept) return fail(kept.error());
  if (::unlinkat(kept->dir.get(), kept->name.c_str(), 0) != 0 && errno != ENOENT)
    return failErrno("remove " + kept->shown);
  return {};
}

}  // namespace cofrix::vault
