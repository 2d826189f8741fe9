// Per-entry reader/writer locks, made on first use and dropped when their
// last holder or waiter is gone. An open file holds its own lock and, shared,
// the lock of every directory it lies in, so a name change of a directory
// meets whatever is open below it.
#include <algorithm>

#include "vault/storage.h"

namespace cofrix::vault {
namespace {

// A directory's lock ends in "/", so it never meets a file of the same name.
std::string directoryLockKey(std::string key) {
  key += '/';
  return key;
}

// The directories a file lies in, outermost first, below the area (which
// no name change touches).
std::vector<std::string> enclosingDirectoryKeys(const std::string& key) {
  std::vector<std::string> out;
  const size_t area = key.find('/');
  if (area == std::string::npos) return out;
  for (size_t at = key.find('/', area + 1); at != std::string::npos; at = key.find('/', at + 1)) {
    out.push_back(key.substr(0, at + 1));
  }
  return out;
}

}  // namespace

struct Storage::HeldLock {
  std::string key;
  std::shared_ptr<PathLockEntry> entry;
  bool exclusive = false;
  bool locked = false;
};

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

// Directories shared, outermost first, then the file itself.
std::vector<Storage::HeldLock> Storage::enterOpenPath(const std::string& key, bool exclusive) {
  std::vector<HeldLock> held;
  for (auto& dir : enclosingDirectoryKeys(key)) {
    auto entry = enterPath(dir);
    held.push_back({std::move(dir), std::move(entry), false, false});
  }
  auto entry = enterPath(key);
  held.push_back({key, std::move(entry), exclusive, false});
  return held;
}

void Storage::releaseHeld(std::vector<HeldLock>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->locked) {
      if (it->exclusive) {
        it->entry->lock.unlock();
      } else {
        it->entry->lock.unlock_shared();
      }
    }
    leavePath(it->key, it->entry);
  }
  held.clear();
}

LockRelease Storage::heldRelease(std::vector<HeldLock> held, bool names) {
  auto shared = std::make_shared<std::vector<HeldLock>>(std::move(held));
  return LockRelease([this, shared, names] {
    releaseHeld(*shared);
    if (names) namespaceMu_.unlock_shared();
  });
}

Result<LockRelease> Storage::acquirePathLock(const Context& ctx, std::string_view virtualPath,
                                             bool exclusive) {
  std::string key = metadataKey(virtualPath);
  std::vector<HeldLock> held;
  held.push_back({key, enterPath(key), exclusive, false});
  // Waiting happens outside locksMu_, so other paths are not held up.
  auto locked = exclusive ? held[0].entry->lock.lock(ctx) : held[0].entry->lock.lock_shared(ctx);
  if (!locked) {
    releaseHeld(held);
    return fail(locked.error());
  }
  held[0].locked = true;
  return heldRelease(std::move(held), false);
}

Result<LockRelease> Storage::acquireOpenLock(const Context& ctx, std::string_view virtualPath,
                                             bool exclusive) {
  TRY(namespaceMu_.lock_shared(ctx));
  auto held = enterOpenPath(metadataKey(virtualPath), exclusive);
  for (auto& h : held) {
    auto locked = h.exclusive ? h.entry->lock.lock(ctx) : h.entry->lock.lock_shared(ctx);
    if (!locked) {
      releaseHeld(held);
      namespaceMu_.unlock_shared();
      return fail(locked.error());
    }
    h.locked = true;
  }
  return heldRelease(std::move(held), true);
}

std::optional<LockRelease> Storage::tryAcquireOpenLock(std::string_view virtualPath,
                                                       bool exclusive) {
  if (!namespaceMu_.try_lock_shared()) return std::nullopt;
  auto held = enterOpenPath(metadataKey(virtualPath), exclusive);
  for (auto& h : held) {
    if (!(h.exclusive ? h.entry->lock.try_lock() : h.entry->lock.try_lock_shared())) {
      releaseHeld(held);
      namespaceMu_.unlock_shared();
      return std::nullopt;
    }
    h.locked = true;
  }
  return heldRelease(std::move(held), true);
}

LockRelease Storage::acquirePathLock(std::string_view virtualPath, bool exclusive) {
  return std::move(*acquirePathLock(Context::background(), virtualPath, exclusive));
}

LockRelease Storage::acquireOpenLock(std::string_view virtualPath, bool exclusive) {
  return std::move(*acquireOpenLock(Context::background(), virtualPath, exclusive));
}

std::optional<LockRelease> Storage::tryLockNameChange(std::span<const std::string> virtualPaths) {
  // Name changes go one at a time: two renames of nested directories at
  // once would move each other's index entries to the wrong place.
  nameChangeMu_.lock();
  if (!namespaceMu_.try_lock_shared()) {
    nameChangeMu_.unlock();
    return std::nullopt;
  }
  std::vector<std::string> keys;
  for (const auto& p : virtualPaths) {
    std::string key = metadataKey(p);
    keys.push_back(directoryLockKey(key));
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<HeldLock> held;
  for (auto& key : keys) {
    auto entry = enterPath(key);
    held.push_back({std::move(key), std::move(entry), true, false});
    if (!held.back().entry->lock.try_lock()) {
      releaseHeld(held);
      namespaceMu_.unlock_shared();
      nameChangeMu_.unlock();
      return std::nullopt;
    }
    held.back().locked = true;
  }
  std::vector<std::string> named;
  for (const auto& p : virtualPaths) named.push_back(metadataKey(p));
  versions_.forget(named);
  if (nameObserver_) nameObserver_(virtualPaths);
  auto shared = std::make_shared<std::vector<HeldLock>>(std::move(held));
  return LockRelease([this, shared] {
    releaseHeld(*shared);
    namespaceMu_.unlock_shared();
    nameChangeMu_.unlock();
  });
}

int Storage::nameChangeUsers(std::span<const std::string> virtualPaths) const {
  std::lock_guard l(locksMu_);
  int users = 0;
  for (const auto& p : virtualPaths) {
    const std::string key = metadataKey(p);
    for (const std::string& k : {key, directoryLockKey(key)}) {
      if (auto it = locks_.find(k); it != locks_.end()) users += it->second->users;
    }
  }
  return users;
}

int Storage::pathLockUsers(std::string_view virtualPath) const {
  std::lock_guard l(locksMu_);
  auto it = locks_.find(metadataKey(virtualPath));
  return it == locks_.end() ? 0 : it->second->users;
}

}  // namespace cofrix::vault
