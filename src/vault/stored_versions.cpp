/*
 * Remembers, per name, the stored file the service last wrote or saw, and tells callers of see()
 * whether the one there now is still it. wrote() and touched() record the service's own changes,
 * so that see() does not report them. One mutex guards the shared map.
 */
#include "vault/stored_versions.h"

#include "base/stat_time.h"
#include "base/unix_time.h"

namespace cofrix::vault {

StoredFile StoredFile::of(const struct stat& st) {
  return StoredFile{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    toNanos(changeTime(st)), static_cast<int64_t>(st.st_size)};
}

Sighting StoredVersions::see(const std::string& key, const StoredFile& now) {
  std::lock_guard lock(mu_);
  auto [it, added] = known_.try_emplace(key, Known{now, std::nullopt});
  if (added) return Sighting::kFirst;
  if (it->second.now == now || it->second.before == now) return Sighting::kKnown;
  // Adopted at once: a change is reported one time, and the next look at the same file gives
  // kKnown.
  it->second = Known{now, std::nullopt};
  return Sighting::kChangedOutside;
}

void StoredVersions::wrote(const std::string& key, const StoredFile& now) {
  std::lock_guard lock(mu_);
  known_.insert_or_assign(key, Known{now, std::nullopt});
}

void StoredVersions::touched(const std::string& key, const StoredFile& before,
                             const StoredFile& after) {
  std::lock_guard lock(mu_);
  if (auto it = known_.find(key); it != known_.end() && it->second.now == before) {
    it->second = Known{after, before};
  }
}

void StoredVersions::forget(std::span<const std::string> keys) {
  std::lock_guard lock(mu_);
  for (const std::string& top : keys) {
    if (top.empty()) {
      known_.clear();
      return;
    }
    known_.erase(top);
    // The slash keeps "ab" when "a" is forgotten.
    const std::string below = top + "/";
    for (auto it = known_.lower_bound(below); it != known_.end() && it->first.starts_with(below);) {
      it = known_.erase(it);
    }
  }
}

}  // namespace cofrix::vault
