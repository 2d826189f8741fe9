// The storage's operations on the metadata index. Each change is made in
// memory only once saved, so a failed change leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/unix_time.h"
#include "base/stat_time.h"
#include "vault/storage.h"

namespace cofrix::vault {

namespace {

std::optional<FileMeta> fileEntry(const Metadata& metadata, const std::string& key) {
  if (auto it = metadata.files.find(key); it != metadata.files.end()) return it->second;
  return std::nullopt;
}

// What a file the index does not know shows.
FileMeta unknownFileMeta(const struct stat* info) {
  return FileMeta{0, 0600, info ? toNanos(modificationTime(*info)) : nowNanos()};
}

}  // namespace

std::optional<FileMeta> Storage::indexedFile(const std::string& key) const {
  return index_->read([&](const Metadata& m) { return fileEntry(m, key); });
}

FileMeta Storage::fileMeta(std::string_view virtualPath, const struct stat* info) const {
  return indexedFile(metadataKey(virtualPath)).value_or(unknownFileMeta(info));
}

Result<IndexChange> Storage::changeIndex(const IndexChange& change) {
  return index_->commit(change);
}

void Storage::recordMade(const IndexChange& change) {
  // Not an error of the change: a later save writes it.
  (void)index_->commitMade(change);
}

bool Storage::indexPending() const { return index_->pending(); }

const std::vector<std::string>& Storage::indexLoadNotes() const { return index_->loadNotes(); }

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
  const FileMeta unknown = unknownFileMeta(info);
  // Before the index: a change that then fails has only moved the change
  // time, which tells a backup to look at a file that is as it was.
  TRY(markChanged(virtualPath));
  FileMeta meta;
  // Built from the index as it stands when the change's turn comes: a
  // store may have landed meanwhile.
  TRY(index_->commitWith([&](const Metadata& m) -> Result<IndexChange> {
    meta = fileEntry(m, key).value_or(unknown);
    if (mode) meta.mode = *mode & 0777;
    if (mtime) meta.mtime = *mtime;
    IndexChange change;
    change.files[key] = meta;
    return change;
  }));
  return meta;
}

Result<void> Storage::removeFileMeta(std::string_view virtualPath) {
  IndexChange change;
  // The link record stays: the link synchronizer settles it.
  change.files[metadataKey(virtualPath)] = std::nullopt;
  TRY(changeIndex(change));
  return {};
}

Result<void> Storage::setLinkTarget(std::string_view virtualPath, std::string_view target,
                                    std::optional<LinkState> state) {
  const std::string key = metadataKey(virtualPath);
  TRY(index_->commitWith([&](const Metadata& m) -> Result<IndexChange> {
    if (!target.empty() && !m.files.contains(key)) return fail(ErrNotExist);
    IndexChange change;
    change.links[key] = target.empty() ? std::nullopt : std::optional(path::clean(target));
    if (target.empty() && m.linkStates.contains(key)) change.linkStates[key] = std::nullopt;
    if (!target.empty() && state) change.linkStates[key] = state;
    return change;
  }));
  return {};
}

Result<void> Storage::updateLinkStates(const std::map<std::string, LinkState>& states) {
  TRY(index_->commitWith([&](const Metadata& m) -> Result<IndexChange> {
    IndexChange change;
    for (const auto& [key, state] : states) {
      if (!m.links.contains(key)) continue;
      auto now = m.linkStates.find(key);
      if (now == m.linkStates.end() || now->second != state) change.linkStates[key] = state;
    }
    return change;
  }));
  return {};
}

std::vector<LinkRecord> Storage::linkRecords() const {
  return index_->read([](const Metadata& metadata) {
    std::vector<LinkRecord> records;
    records.reserve(metadata.files.size());
    // Both maps are in key order: one merge gives the records in that order.
    auto file = metadata.files.begin();
    auto link = metadata.links.begin();
    const auto files = metadata.files.end();
    const auto links = metadata.links.end();
    // States are keyed as links are: walked along with them.
    auto state = metadata.linkStates.begin();
    auto stateOf = [&](const std::string& key) -> std::optional<LinkState> {
      while (state != metadata.linkStates.end() && state->first < key) ++state;
      if (state != metadata.linkStates.end() && state->first == key) return state->second;
      return std::nullopt;
    };
    while (file != files || link != links) {
      if (link == links || (file != files && file->first < link->first)) {
        records.push_back({file->first, true, "", std::nullopt});
        ++file;
      } else if (file == files || link->first < file->first) {
        if (!link->second.empty())
          records.push_back({link->first, false, link->second, stateOf(link->first)});
        ++link;
      } else {
        records.push_back({file->first, true, link->second, stateOf(link->first)});
        ++file;
        ++link;
      }
    }
    return records;
  });
}

Result<void> Storage::renameEntry(std::string_view from, std::string_view to, bool isDirectory) {
  const EntryAt source = TRY(isDirectory ? locateDirectory(from) : locateFile(from));
  struct stat st;
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("lstat " + source.shown);
  const Rename rename{metadataKey(from), metadataKey(to), isDirectory,
                      static_cast<uint64_t>(st.st_ino)};
  auto committed = index_->commitWith(
      [&](const Metadata& m) -> Result<IndexChange> { return renameChange(m, rename); });
  if (!committed)
    return fail(namingRefused("rename " + rename.from + " " + rename.to, committed.error()));
  const IndexChange& undo = *committed;
  if (auto moved = moveEntry(from, to, isDirectory); !moved) {
    recordMade(undo);
    return moved;
  }
  return {};
}

}  // namespace cofrix::vault
