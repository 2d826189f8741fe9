#include "access/volume.h"

namespace cofrix::access {

Result<std::unique_ptr<Volume>> Volume::load(const std::string& vault,
                                             std::shared_ptr<prompt::IdentitySource> source,
                                             int64_t maxFileSize, Duration unlockFor,
                                             Clock& clock) {
  if (!source) return fail("identity source is required");
  if (maxFileSize < 1) return fail("maximum file size must be greater than zero");
  if (unlockFor < Duration::zero()) return fail("unlock duration cannot be negative");
  auto storage = TRY(vault::Storage::load(vault, maxFileSize));
  return std::unique_ptr<Volume>(
      new Volume(std::move(storage), std::move(source), unlockFor, clock));
}

Volume::Volume(std::unique_ptr<vault::Storage> storage,
               std::shared_ptr<prompt::IdentitySource> source,
               Duration unlockFor, Clock& clock)
    : storage_(std::move(storage)),
      source_(std::move(source)),
      unlockFor_(unlockFor),
      clock_(clock),
      unlockTimer_(clock.newTimer([this] { expireCachedIdentity(); })) {
  storage_->observeNameChanges(
      [this](std::span<const std::string> paths) { forgetPaths(paths); });
}

Volume::~Volume() {
  std::jthread monitor;
  {
    std::lock_guard lock(tablesMu_);
    monitor = std::move(monitor_);
  }
  // Joined here, outside every lock of the volume, since the monitor takes tablesMu_.
  monitor.request_stop();
  if (monitor.joinable()) monitor.join();
  // Destroyed first, outside every lock: it waits for a callback in progress.
  unlockTimer_.reset();
  lock();
}

void Volume::lock() {
  // A prompt in progress ends first, so that nothing it grants outlives this.
  std::lock_guard prompting(unlockMu_);
  std::lock_guard lock(tablesMu_);
  if (unlockTimer_) unlockTimer_->stop();
  cachedIdentity_.reset();
  approvals_.clear();
  editSessions_.clear();
}

}  // namespace cofrix::access
