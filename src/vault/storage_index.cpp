// The storage's operations on the metadata index. Each change is saved
// while the exclusive lock is held, so saves never interleave, and is made
// in memory only once saved, so a failed change leaves nothing behind.
#include <sys/stat.h>

#include "base/path.h"
#include "base/unix_time.h"
#include "vault/storage.h"

namespace cofrix::vault {

std::optional<FileMeta> Storage::indexedFile(const std::string& key) const {
  std::shared_lock l(metadataMu_);
  const auto& files = index_.metadata().files;
  if (auto it = files.find(key); it != files.end()) return it->second;
  return std::nullopt;
}

FileMeta Storage::fileMeta(std::string_view virtualPath, const struct stat* info) const {
  if (auto meta = indexedFile(metadataKey(virtualPath))) return *meta;
  return FileMeta{0, 0600, info ? toNanos(info->st_mtim) : nowNanos()};
}

Result<IndexChange> Storage::changeIndex(const IndexChange& change) {
  std::unique_lock l(metadataMu_);
  return index_.commit(change);
}

void Storage::recordMade(const IndexChange& change) {
  std::unique_lock l(metadataMu_);
  // Not an error of the change: a later save writes it.
  (void)index_.commitMade(change);
}

bool Storage::indexPending() const {
  std::shared_lock l(metadataMu_);
  return index_.pending();
}

Result<void> Storage::setFileMeta(std::string_view virtualPath, uint64_t size, uint32_t mode,
                                  int64_t mtime) {
  IndexChange change;
  change.files[metadataKey(virtualPath)] = FileMeta{size, mode & 0777, mtime};
  TRY(changeIndex(change));
  return {};
}

Result<FileMeta> Storage::changeFileAttributes(std::string_view virtualPath,
                                               std::optional<uint32_t> mode,
                                               std::optional<int64_t> mtime,
                                               const struct stat* info) {
  const std::string key = metadataKey(virtualPath);
  const FileMeta unknown = fileMeta(virtualPath, info);
  std::unique_lock l(metadataMu_);
  // Read under the writer's lock: a store may have landed meanwhile.
  const auto& files = index_.metadata().files;
  FileMeta meta = files.contains(key) ? files.at(key) : unknown;
  if (mode) meta.mode = *mode & 0777;
  if (mtime) meta.mtime = *mtime;
  IndexChange change;
  change.files[key] = meta;
  TRY(index_.commit(change));
  return meta;
}

Result<void> Storage::removeFileMeta(std::string_view virtualPath) {
  IndexChange change;
  // The link record stays: the link synchronizer settles it.
  change.files[metadataKey(virtualPath)] = std::nullopt;
  TRY(changeIndex(change));
  return {};
}

Result<void> Storage::setLinkTarget(std::string_view virtualPath, std::string_view target) {
  const std::string key = metadataKey(virtualPath);
  IndexChange change;
  change.links[key] = target.empty() ? std::nullopt : std::optional(path::clean(target));
  std::unique_lock l(metadataMu_);
  if (!target.empty() && !index_.metadata().files.contains(key)) return fail(ErrNotExist);
  TRY(index_.commit(change));
  return {};
}

std::vector<LinkRecord> Storage::linkRecords() const {
  std::vector<LinkRecord> records;
  std::shared_lock l(metadataMu_);
  const Metadata& metadata = index_.metadata();
  records.reserve(metadata.files.size());
  // Both maps are in key order: one merge gives the records in that order.
  auto file = metadata.files.begin();
  auto link = metadata.links.begin();
  const auto files = metadata.files.end();
  const auto links = metadata.links.end();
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

Result<void> Storage::renameEntry(std::string_view from, std::string_view to, bool isDirectory) {
  const std::string oldKey = metadataKey(from);
  const std::string newKey = metadataKey(to);
  IndexChange copied, left;
  {
    std::shared_lock l(metadataMu_);
    const auto& files = index_.metadata().files;
    if (isDirectory) {
      const std::string prefix = oldKey + "/";
      for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);
           ++it) {
        copied.files[newKey + "/" + it->first.substr(prefix.size())] = it->second;
        left.files[it->first] = std::nullopt;
      }
    } else {
      // A file the index does not know replaces the entry there by none.
      auto it = files.find(oldKey);
      copied.files[newKey] = it == files.end() ? std::nullopt : std::optional(it->second);
      left.files[oldKey] = std::nullopt;
    }
  }
  // Links keep their keys: a record stays with the name its file was protected under.
  const IndexChange undo = TRY(changeIndex(copied));
  if (auto moved = moveEntry(from, to, isDirectory); !moved) {
    recordMade(undo);
    return moved;
  }
  recordMade(left);
  return {};
}

}  // namespace cofrix::vault
