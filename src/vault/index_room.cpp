/*
 * Walks the vault's stored tree for encrypted files the index lacks, and trims just-added entries
 * from an index whose size bound exceeds the cap. The walk only reads the index; the trim changes
 * the index and its bound together. IndexStore::open trims after reconciling, before it saves
 * anything.
 */
#include "vault/index_room.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/directory.h"
#include "base/fileio.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

// The stored files under `dir` (virtual directory `relative`) as reconcile
// finds them, without following symbolic links.
Result<void> collect(int dir, const std::string& relative, const Metadata& metadata,
                     std::vector<std::string>& out) {
  for (const DirectoryEntry& entry : TRY(readDirectoryAt(dir, relative))) {
    const std::string& name = entry.name;
    if (entry.isDirectory()) {
      // O_NOFOLLOW makes the open fail if a symbolic link has taken the directory's place since
      // the listing.
      UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) return failErrno("open " + relative + "/" + name);
      TRY(collect(below.get(), relative + "/" + name, metadata, out));
    } else if (entry.isRegular() && hasEncryptedSuffix(name) &&
               name.size() > kEncryptedSuffix.size()) {
      // files/a/b.txt.age is looked up under the key for files/a/b.txt; a file named just .age has
      // no name left and is passed over.
      std::string key = metadataKey(relative + "/" + name.substr(0, name.size() - kEncryptedSuffix.size()));
      if (!metadata.files.contains(key)) out.push_back(std::move(key));
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> leaveOutOverCap(Metadata& metadata, const std::vector<std::string>& added,
                                         size_t& bound) {
  std::vector<std::string> out;
  for (auto it = added.rbegin(); bound > kMaxMetadataFile && it != added.rend(); ++it) {
    // A key already absent must not lower the bound, which would then fall below encodedSizeBound.
    if (metadata.files.erase(*it) == 0) continue;
    bound -= fileEntryBound(*it);
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> unindexedFiles(const std::string& vault, const Metadata& metadata) {
  const std::string root = filesDir(vault);
  std::vector<std::string> out;
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A vault without a files directory has nothing unindexed, which is no error.
  if (!top && errno == ENOENT) return out;
  if (!top) return failErrno("open " + root);
  TRY(collect(top.get(), kFilesDir, metadata, out));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cofrix::vault
