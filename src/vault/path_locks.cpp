// Per-file reader/writer locks of open files, made on first use and dropped
// when their last holder or waiter is gone.
#include "vault/storage.h"

namespace cofrix::vault {

std::shared_ptr<Storage::PathLockEntry> Storage::lockPath(const std::string& key, bool exclusive) {
  std::shared_ptr<PathLockEntry> entry;
  {
    std::lock_guard l(locksMu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<PathLockEntry>();
    ++slot->users;
    entry = slot;
  }
  // Waiting happens outside locksMu_, so other paths are not held up.
  if (exclusive) {
    entry->lock.lock();
  } else {
    entry->lock.lock_shared();
  }
  return entry;
}

void Storage::unlockPath(const std::string& key, const std::shared_ptr<PathLockEntry>& entry,
                         bool exclusive) {
  if (exclusive) {
    entry->lock.unlock();
  } else {
    entry->lock.unlock_shared();
  }
  std::lock_guard l(locksMu_);
  if (--entry->users > 0) return;
  if (auto it = locks_.find(key); it != locks_.end() && it->second == entry) locks_.erase(it);
}

LockRelease Storage::acquirePathLock(std::string_view virtualPath, bool exclusive) {
  std::string key = metadataKey(virtualPath);
  auto entry = lockPath(key, exclusive);
  return LockRelease([this, key = std::move(key), entry = std::move(entry), exclusive] {
    unlockPath(key, entry, exclusive);
  });
}

LockRelease Storage::acquireOpenLock(std::string_view virtualPath, bool exclusive) {
  namespaceMu_.lock_shared();
  std::string key = metadataKey(virtualPath);
  auto entry = lockPath(key, exclusive);
  return LockRelease([this, key = std::move(key), entry = std::move(entry), exclusive] {
    unlockPath(key, entry, exclusive);
    namespaceMu_.unlock_shared();
  });
}

int Storage::pathLockUsers(std::string_view virtualPath) const {
  std::lock_guard l(locksMu_);
  auto it = locks_.find(metadataKey(virtualPath));
  return it == locks_.end() ? 0 : it->second->users;
}

}  // namespace cofrix::vault
