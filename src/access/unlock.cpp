#include <algorithm>

#include "access/volume.h"
#include "base/path.h"
#include "host/process.h"
#include "vault/config.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::access {
namespace {

Clock::Instant addSaturating(Clock::Instant t, Duration d) {
  if (d > Clock::Instant::max() - t) return Clock::Instant::max();
  return t + d;
}

// The file's path under the mount point, as the user knows it.
std::string promptPath(std::string_view virtualPath) {
  std::string cleaned = path::clean(virtualPath);
  std::string_view p = cleaned;
  const std::string files = std::string(vault::kFilesDir) + "/";
  if (p.starts_with(files)) p.remove_prefix(files.size());
  if (p.starts_with("/")) p.remove_prefix(1);
  return "/" + std::string(p);
}

}  // namespace

Result<age::X25519Identity> Volume::unlockIdentity(const Context& ctx,
                                                   std::string_view virtualPath,
                                                   std::string_view operation, Wait wait) {
  const std::string key = vault::metadataKey(virtualPath);
  if (wait == Wait::kNever) {
    if (!unlockMu_.try_lock()) return fail(ErrWouldWait);
  } else {
    TRY(unlockMu_.lock(ctx));
  }
  std::unique_lock lock(unlockMu_, std::adopt_lock);
  if (auto identity = activeEditIdentityLocked(key)) {
    reapRetiredTimers(lock);
    return std::move(*identity);
  }
  const bool remember = unlockFor_ > Duration::zero();
  if (remember) {
    // Held through the prompt: a request that waited behind a successful
    // prompt for this file is then answered from memory.
    const Clock::Instant now = clock_.now();
    removeExpiredAuthorizationsLocked(now);
    auto it = authorized_.find(key);
    if (it != authorized_.end() && cachedIdentity_ && now < it->second) {
      age::X25519Identity identity = *cachedIdentity_;
      reapRetiredTimers(lock);
      return identity;
    }
  } else {
    reapRetiredTimers(lock);
  }

  if (wait == Wait::kNever) return fail(ErrWouldWait);

  prompt::PromptRequest request;
  request.path = promptPath(virtualPath);
  request.operation = std::string(operation);
  request.pid = ctx.caller() ? host::processOfThread(ctx.caller()->pid) : 0;
  auto identity = TRY(requestIdentity(ctx, request));

  if (remember) {
    cachedIdentity_ = identity;
    authorized_.insert_or_assign(key, addSaturating(clock_.now(), unlockFor_));
    scheduleIdentityExpiryLocked();
    reapRetiredTimers(lock);
  }
  return identity;
}

Result<age::X25519Identity> Volume::requestIdentity(const Context& ctx,
                                                    const prompt::PromptRequest& request) {
  auto obtain = [&]() -> Result<age::X25519Identity> {
    if (auto* identityPrompter = dynamic_cast<prompt::IdentityPrompter*>(prompter_.get())) {
      return identityPrompter->promptIdentity(ctx, request);
    }
    // Wiped by its owner on every way out, parsed or not.
    SecretBytes plaintext = TRY(vault::unlockPrivateConfig(ctx, storage_->root(), storage_->config(),
                                                           *prompter_, request));
    auto parsed = vault::parsePrivateIdentity(plaintext);
    if (!parsed) return failWrap("parse volume identity", parsed.error());
    return parsed;
  };
  auto identity = TRY(obtain());
  if (identity.recipient().toString() != storage_->config().recipient) {
    return fail("unlocked identity does not match the volume recipient");
  }
  return identity;
}

std::optional<age::X25519Identity> Volume::activeEditIdentityLocked(const std::string& key) {
  auto it = editSessions_.find(key);
  if (it == editSessions_.end()) return std::nullopt;
  auto& sessions = it->second;
  for (auto session = sessions.begin(); session != sessions.end();) {
    if (processAlive(session->second.ownerPID)) return session->second.identity;
    session = sessions.erase(session);
  }
  editSessions_.erase(it);
  return std::nullopt;
}

void Volume::removeExpiredAuthorizationsLocked(Clock::Instant now) {
  std::erase_if(authorized_, [&](const auto& entry) { return entry.second <= now; });
  if (authorized_.empty()) cachedIdentity_.reset();
}

void Volume::scheduleIdentityExpiryLocked() {
  retireTimerLocked();
  if (authorized_.empty()) {
    cachedIdentity_.reset();
    return;
  }
  // The latest expiry, not the earliest: earlier ones are dropped lazily.
  Clock::Instant latest = std::max_element(authorized_.begin(), authorized_.end(),
                                           [](const auto& a, const auto& b) {
                                             return a.second < b.second;
                                           })->second;
  unlockTimer_ = clock_.afterFunc(latest - clock_.now(), [this] { expireCachedIdentity(); });
}

void Volume::expireCachedIdentity() {
  std::lock_guard lock(unlockMu_);
  removeExpiredAuthorizationsLocked(clock_.now());
  // The timer that runs this is retired, not destroyed, here: a timer
  // cannot wait for its own callback.
  if (!authorized_.empty()) scheduleIdentityExpiryLocked();
  else retireTimerLocked();
}

void Volume::retireTimerLocked() {
  if (!unlockTimer_) return;
  unlockTimer_->stop();
  retiredTimers_.push_back(std::move(unlockTimer_));
}

void Volume::reapRetiredTimers(std::unique_lock<RWLock>& lock) {
  std::vector<std::unique_ptr<Timer>> retired;
  retired.swap(retiredTimers_);
  lock.unlock();
  retired.clear();
}

}  // namespace cofrix::access
