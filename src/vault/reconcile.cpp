// Brings the metadata index in line with the encrypted files on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "age/age.h"
#include "base/directory.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/unix_time.h"
#include "base/stat_time.h"
#include "vault/layout.h"
#include "vault/metadata.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

// What the stored file holds, when it is well formed. A crash between
// storing a file and saving the index leaves the index behind the file.
std::optional<uint64_t> storedPlaintextSize(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  FdPositionalSource source(fd.get());
  auto size = age::plaintextSizeOf(source, static_cast<uint64_t>(st.st_size));
  if (!size) return std::nullopt;
  return *size;
}

struct Found {
  FileMeta meta;
  std::optional<uint64_t> storedSize;
};

// Walks the directory `dir` (virtual directory `relative`) depth first in
// lexical order, through descriptors and never following symbolic links,
// and records every encrypted file found under its metadata key.
Result<void> walk(int dir, const std::string& relative, std::map<std::string, Found>& found) {
  for (const DirectoryEntry& entry : TRY(readDirectoryAt(dir, relative))) {
    const std::string& name = entry.name;
    const std::string shown = relative + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failErrno("lstat " + shown);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) return failErrno("open " + shown);
      TRY(walk(below.get(), shown, found));
      continue;
    }
    // A file named just ".age" would stand for its own directory, which a
    // directory always shadows; the program never makes one, so it is skipped.
    if (!S_ISREG(st.st_mode) || !name.ends_with(kEncryptedSuffix) ||
        name.size() == kEncryptedSuffix.size())
      continue;
    std::string virtualPath =
        relative + "/" + name.substr(0, name.size() - kEncryptedSuffix.size());
    TRY(validateRelativePath(virtualPath));
    auto size = storedPlaintextSize(dir, name);
    const FileMeta meta{size.value_or(0), 0600, toNanos(modificationTime(st))};
    found[metadataKey(virtualPath)] = Found{meta, size};
  }
  return {};
}

// Kept versions without their file are dropped, and files without a
// record (a deletion cut short) removed.
Result<bool> reconcileKept(const std::string& vault, Metadata& metadata) {
  const std::string dir = keptDir(vault);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno != ENOENT) return failErrno("open " + dir);
  std::set<std::string> onDisk;
  if (fd) {
    for (const DirectoryEntry& entry : TRY(readDirectoryAt(fd.get(), dir))) {
      const std::string& name = entry.name;
      const std::string id = name.substr(0, name.size() - std::min(name.size(), kEncryptedSuffix.size()));
      if (entry.isRegular() && hasEncryptedSuffix(name) && metadata.kept.contains(id)) {
        onDisk.insert(id);
      } else if (entry.isRegular() && (hasEncryptedSuffix(name) || name.starts_with(kContentsTempPrefix))) {
        (void)::unlinkat(fd.get(), name.c_str(), 0);
      }
    }
  }
  return std::erase_if(metadata.kept, [&](const auto& kept) { return !onDisk.contains(kept.first); }) > 0;
}

}  // namespace

Result<bool> reconcileMetadata(const std::string& vault, Metadata& metadata,
                               std::vector<std::string>* added) {
  const std::string root = filesDir(vault);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return failErrno("lstat " + root);
  if (!S_ISDIR(st.st_mode)) return fail(root + " is not a directory");

  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return failErrno("open " + root);
  std::map<std::string, Found> found;
  TRY(walk(top.get(), kFilesDir, found));

  bool changed = std::erase_if(metadata.files, [&](const auto& entry) {
                   return !found.contains(entry.first);
                 }) > 0;
  changed |= std::erase_if(metadata.linkStates, [&](const auto& state) {
               return !metadata.links.contains(state.first);
             }) > 0;
  changed |= TRY(reconcileKept(vault, metadata));
  for (auto& [key, file] : found) {
    auto [entry, isNew] = metadata.files.try_emplace(key, file.meta);
    changed |= isNew;
    if (isNew && added) added->push_back(key);
    if (!isNew && file.storedSize && entry->second.size != *file.storedSize) {
      entry->second.size = *file.storedSize;
      changed = true;
    }
  }
  return changed;
}

}  // namespace cofrix::vault
