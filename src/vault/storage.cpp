/*
 * Opens a vault by gathering its configuration, recipient, index and root descriptor, and gives
 * locks back through a movable release handle.
 */
#include "vault/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace cofrix::vault {

Result<std::unique_ptr<Storage>> Storage::load(const std::string& vault, int64_t maxFileSize) {
  if (maxFileSize < 1) return fail("maximum file size must be greater than zero");
  std::string root = TRY(path::absolute(vault));
  PublicConfig config = TRY(loadPublicConfig(root));
  auto recipient = TRY_WRAP(age::X25519Recipient::parse(config.recipient), "parse volume recipient");
  auto index = TRY(IndexStore::open(root));
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return failErrno("open " + root);

  // Built only once every step that can fail has passed, so an error leaves no half-filled object.
  std::unique_ptr<Storage> storage(new Storage(std::move(index)));
  storage->root_ = std::move(root);
  storage->rootFd_ = std::move(rootFd);
  storage->config_ = std::move(config);
  storage->recipient_ = recipient;
  storage->maxFileSize_ = maxFileSize;
  // The real IDs: every file of the mount shows them as its owner.
  storage->uid_ = ::getuid();
  storage->gid_ = ::getgid();
  return storage;
}

Storage::~Storage() {
  // A destructor cannot report a failed save, so the result is dropped.
  if (index_->pending()) (void)index_->compact();
}

LockRelease& LockRelease::operator=(LockRelease&& o) noexcept {
  if (this != &o) {
    // The lock already held is given back first; overwriting its callback would leave it locked.
    release();
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

void LockRelease::release() {
  // The callback is emptied before it runs, so a second release does nothing.
  if (auto fn = std::exchange(release_, nullptr)) fn();
}

}  // namespace cofrix::vault
