// The storage's operations on the metadata index. Each change is saved while
// the exclusive lock is held, so saves never interleave; a failed save keeps
// the change in memory for the next one to write.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/path.h"
#include "base/unix_time.h"
#include "vault/storage.h"

namespace cofrix::vault {

FileMeta Storage::fileMeta(std::string_view virtualPath, const struct stat* info) const {
  const std::string key = metadataKey(virtualPath);
  {
    std::shared_lock l(metadataMu_);
    if (auto it = metadata_.files.find(key); it != metadata_.files.end()) return it->second;
  }
  return FileMeta{0, 0600, info ? toNanos(info->st_mtim) : nowNanos()};
}

Result<void> Storage::setFileMeta(std::string_view virtualPath, uint64_t size, uint32_t mode,
                                  int64_t mtime) {
  const std::string key = metadataKey(virtualPath);
  std::unique_lock l(metadataMu_);
  metadata_.files[key] = FileMeta{size, mode & 0777, mtime};
  return saveMetadata(root_, metadata_);
}

Result<void> Storage::recordStored(std::string_view virtualPath, uint64_t size, uint32_t mode,
                                   int64_t mtime, bool keepMode) {
  const std::string key = metadataKey(virtualPath);
  std::unique_lock l(metadataMu_);
  auto it = metadata_.files.find(key);
  if (keepMode && it != metadata_.files.end()) mode = it->second.mode;
  metadata_.files[key] = FileMeta{size, mode & 0777, mtime};
  return saveMetadata(root_, metadata_);
}

Result<FileMeta> Storage::changeFileAttributes(std::string_view virtualPath,
                                               std::optional<uint32_t> mode,
                                               std::optional<int64_t> mtime,
                                               const struct stat* info) {
  FileMeta meta = fileMeta(virtualPath, info);
  const std::string key = metadataKey(virtualPath);
  std::unique_lock l(metadataMu_);
  // Read again under the writer's lock: a store may have landed meanwhile.
  if (auto it = metadata_.files.find(key); it != metadata_.files.end()) meta = it->second;
  if (mode) meta.mode = *mode & 0777;
  if (mtime) meta.mtime = *mtime;
  metadata_.files[key] = meta;
  TRY(saveMetadata(root_, metadata_));
  return meta;
}

Result<void> Storage::removeFileMeta(std::string_view virtualPath) {
  const std::string key = metadataKey(virtualPath);
  std::unique_lock l(metadataMu_);
  // The link record stays: the link synchronizer settles it.
  metadata_.files.erase(key);
  return saveMetadata(root_, metadata_);
}

Result<void> Storage::setLinkTarget(std::string_view virtualPath, std::string_view target) {
  const std::string key = metadataKey(virtualPath);
  std::unique_lock l(metadataMu_);
  if (target.empty()) {
    metadata_.links.erase(key);
  } else {
    if (!metadata_.files.contains(key)) return fail(ErrNotExist);
    metadata_.links[key] = path::clean(target);
  }
  return saveMetadata(root_, metadata_);
}

std::vector<LinkRecord> Storage::linkRecords() const {
  std::vector<LinkRecord> records;
  std::shared_lock l(metadataMu_);
  records.reserve(metadata_.files.size());
  // Both maps are in key order: one merge gives the records in that order.
  auto file = metadata_.files.begin();
  auto link = metadata_.links.begin();
  const auto files = metadata_.files.end();
  const auto links = metadata_.links.end();
  while (file != files || link != links) {
    if (link == links || (file != files && file->first < link->first)) {
      records.push_back({file->first, true, ""});
      ++file;
    } else if (file == files || link->first < file->first) {
      if (!link->second.empty()) records.push_back({link->first, false, link->second});
      ++link;
    } else {
      records.push_back({file->first, true, link->second});
      ++file;
      ++link;
    }
  }
  return records;
}

Result<void> Storage::renameMetadata(std::string_view oldPath, std::string_view newPath,
                                     bool isDirectory) {
  const std::string oldKey = metadataKey(oldPath);
  const std::string newKey = metadataKey(newPath);
  std::unique_lock l(metadataMu_);
  auto& files = metadata_.files;
  if (isDirectory) {
    const std::string prefix = oldKey + "/";
    std::vector<std::pair<std::string, FileMeta>> moved;
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) {
      moved.emplace_back(newKey + "/" + it->first.substr(prefix.size()), it->second);
      it = files.erase(it);
    }
    for (auto& [key, meta] : moved) files.insert_or_assign(std::move(key), meta);
  } else if (auto node = files.extract(oldKey)) {
    files.insert_or_assign(newKey, node.mapped());
  }
  // Links keep their keys: a record stays with the name its file was protected under.
  return saveMetadata(root_, metadata_);
}

}  // namespace cofrix::vault
