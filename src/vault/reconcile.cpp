// Brings the metadata index in line with the encrypted files on disk.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/path.h"
#include "vault/layout.h"
#include "vault/metadata.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

constexpr std::string_view kEncryptedSuffix = ".age";

Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return failErrno("open " + dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return failErrno("readdirent " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Walks `dir` (the disk path of virtual directory `relative`) depth first in
// lexical order, never following symbolic links, and records every
// encrypted file found under its metadata key.
Result<void> walk(const std::string& dir, const std::string& relative,
                  std::map<std::string, FileMeta>& found) {
  for (const std::string& name : TRY(sortedNames(dir))) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return failErrno("lstat " + full);
    if (S_ISDIR(st.st_mode)) {
      TRY(walk(full, relative + "/" + name, found));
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
    found[metadataKey(virtualPath)] = FileMeta{0, 0600, mtimeNanos(st)};
  }
  return {};
}

}  // namespace

Result<bool> reconcileMetadata(const std::string& vault, Metadata& metadata) {
  const std::string root = filesDir(vault);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return failErrno("lstat " + root);
  if (!S_ISDIR(st.st_mode)) return fail(root + " is not a directory");

  std::map<std::string, FileMeta> found;
  TRY(walk(root, kFilesDir, found));

  bool changed = std::erase_if(metadata.files, [&](const auto& entry) {
                   return !found.contains(entry.first);
                 }) > 0;
  for (auto& [key, meta] : found) changed |= metadata.files.try_emplace(key, meta).second;
  return changed;
}

}  // namespace cofrix::vault
