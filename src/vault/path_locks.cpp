// Per-file reader/writer locks of open files, made on first use and dropped
// when their last holder or waiter is gone.
#include "vault/storage.h"

namespace cofrix::vault {

std::shared_ptr<Storage::PathLockEntry> Storage::enterPath(const std::string& key) {
  std::lock_guard l(locksMu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<PathLockEntry>();
  ++slot->users;
  return slot;
}

void Storage::leavePath(const std::string& key, const std::shared_ptr<PathLockEntry>& entry) {
  std::lock_guard l(locksMu_);
  if (--entry->users > 0) return;
  if (auto it = locks_.find(key); it != locks_.end() && it->second == entry) locks_.erase(it);
}

void Storage::unlockPath(const std::string& key, const std::shared_ptr<PathLockEntry>& entry,
                         bool exclusive) {
  if (exclusive) {
    entry->lock.unlock();
  } else {
    entry->lock.unlock_shared();
  }
  leavePath(key, entry);
}

LockRelease Storage::pathRelease(std::string key, std::shared_ptr<PathLockEntry> entry,
                                 bool exclusive, bool names) {
  return LockRelease([this, key = std::move(key), entry = std::move(entry), exclusive, names] {
    unlockPath(key, entry, exclusive);
    if (names) namespaceMu_.unlock_shared();
  });
}

Result<LockRelease> Storage::acquirePathLock(const Context& ctx, std::string_view virtualPath,
                                             bool exclusive) {
  std::string key = metadataKey(virtualPath);
  auto entry = enterPath(key);
  // Waiting happens outside locksMu_, so other paths are not held up.
  auto locked = exclusive ? entry->lock.lock(ctx) : entry->lock.lock_shared(ctx);
  if (!locked) {
    leavePath(key, entry);
    return fail(locked.error());
  }
  return pathRelease(std::move(key), std::move(entry), exclusive, false);
}

Result<LockRelease> Storage::acquireOpenLock(const Context& ctx, std::string_view virtualPath,
                                             bool exclusive) {
  TRY(namespaceMu_.lock_shared(ctx));
  std::string key = metadataKey(virtualPath);
  auto entry = enterPath(key);
  auto locked = exclusive ? entry->lock.lock(ctx) : entry->lock.lock_shared(ctx);
  if (!locked) {
    leavePath(key, entry);
    namespaceMu_.unlock_shared();
    return fail(locked.error());
  }
  return pathRelease(std::move(key), std::move(entry), exclusive, true);
}

std::optional<LockRelease> Storage::tryAcquireOpenLock(std::string_view virtualPath,
                                                       bool exclusive) {
  if (!namespaceMu_.try_lock_shared()) return std::nullopt;
  std::string key = metadataKey(virtualPath);
  auto entry = enterPath(key);
  if (!(exclusive ? entry->lock.try_lock() : entry->lock.try_lock_shared())) {
    leavePath(key, entry);
    namespaceMu_.unlock_shared();
    return std::nullopt;
  }
  return pathRelease(std::move(key), std::move(entry), exclusive, true);
}

LockRelease Storage::acquirePathLock(std::string_view virtualPath, bool exclusive) {
  return std::move(*acquirePathLock(Context::background(), virtualPath, exclusive));
}

LockRelease Storage::acquireOpenLock(std::string_view virtualPath, bool exclusive) {
  return std::move(*acquireOpenLock(Context::background(), virtualPath, exclusive));
}

int Storage::pathLockUsers(std::string_view virtualPath) const {
  std::lock_guard l(locksMu_);
  auto it = locks_.find(metadataKey(virtualPath));
  return it == locks_.end() ? 0 : it->second->users;
}

}  // namespace cofrix::vault
