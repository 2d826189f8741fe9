#include <algorithm>

#include "access/volume.h"
#include "base/path.h"
#include "base/quote.h"
#include "host/process.h"
#include "vault/config.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::access {
namespace {

// A mistyped passphrase is asked again, this often in all.
constexpr int kPassphraseAttempts = 3;

Clock::Instant addSaturating(Clock::Instant t, Duration d) {
  if (d > Clock::Instant::max() - t) return Clock::Instant::max();
  return t + d;
}

// The key itself or anything below it.
bool within(const std::string& key, const std::string& top) {
  return key == top || (key.size() > top.size() && key.starts_with(top) && key[top.size()] == '/');
}

Decision decisionOf(const prompt::IdentitySource& source,
                    const Result<age::X25519Identity>& answer) {
  if (answer) {
    return source.grant() == prompt::Grant::kTouchID ? Decision::kTouchID
                                                     : Decision::kPromptedGranted;
  }
  if (answer.error().is(prompt::ErrAuthorizationCancelled)) return Decision::kCancelled;
  if (answer.error().is(vault::ErrIncorrectPassphrase)) return Decision::kWrongPassphrase;
  return Decision::kPromptedRefused;
}

}  // namespace

Result<age::X25519Identity> Volume::unlockIdentity(const Context& ctx,
                                                   std::string_view virtualPath,
                                                   std::string_view operation, Wait wait) {
  const vault::VirtualPath file = TRY(vault::VirtualPath::parse(virtualPath));
  const std::string& key = file.key();
  if (auto remembered = rememberedIdentity(key)) {
    recordDecision(ctx, file.promptPath(), operation, remembered->decision);
    return std::move(remembered->identity);
  }
  if (wait == Wait::kNever) return fail(ErrWouldWait);

  const bool remembering = unlockFor_ > Duration::zero();
  std::unique_lock<RWLock> prompting;
  if (remembering) {
    TRY(unlockMu_.lock(ctx));
    prompting = std::unique_lock(unlockMu_, std::adopt_lock);
    // Answered while this request waited for the prompt before it.
    if (auto remembered = rememberedIdentity(key)) {
      recordDecision(ctx, file.promptPath(), operation, remembered->decision);
      return std::move(remembered->identity);
    }
  }

  prompt::PromptRequest request;
  request.path = file.promptPath();
  request.operation = std::string(operation);
  request.pid = ctx.caller() ? host::processOfThread(ctx.caller()->pid) : 0;
  request.setRequester(host::describeRequester(request.pid, &ownCommands_));
  auto identity = TRY(requestIdentity(ctx, request));
  if (remembering) remember(key, identity);
  return identity;
}

std::optional<Volume::Remembered> Volume::rememberedIdentity(const std::string& key) {
  std::unique_lock lock(tablesMu_);
  if (auto identity = activeEditIdentityLocked(key)) {
    return Remembered{std::move(*identity), Decision::kEditSession};
  }
  if (unlockFor_ > Duration::zero()) {
    const Clock::Instant now = clock_.now();
    removeExpiredAuthorizationsLocked(now);
    auto it = authorized_.find(key);
    if (it != authorized_.end() && cachedIdentity_ && now < it->second) {
      return Remembered{*cachedIdentity_, Decision::kRemembered};
    }
  }
  return std::nullopt;
}

void Volume::recordDecision(const Context& ctx, std::string_view path,
                            std::string_view operation, Decision decision) {
  if (accessLog_) accessLog_->record(decision, operation, path, ctx.caller() ? ctx.caller()->pid : 0);
}

void Volume::remember(const std::string& key, const age::X25519Identity& identity) {
  std::lock_guard lock(tablesMu_);
  cachedIdentity_ = identity;
  authorized_.insert_or_assign(key, addSaturating(clock_.now(), unlockFor_));
  scheduleIdentityExpiryLocked();
}

void Volume::forgetPaths(std::span<const std::string> virtualPaths) {
  std::lock_guard lock(tablesMu_);
  for (const auto& p : virtualPaths) {
    const std::string top = vault::metadataKey(p);
    std::erase_if(authorized_, [&](const auto& entry) { return within(entry.first, top); });
    std::erase_if(editSessions_, [&](const auto& entry) { return within(entry.first, top); });
  }
  // The timer finds nothing left and lets the identity go.
  if (authorized_.empty()) cachedIdentity_.reset();
}

Result<age::X25519Identity> Volume::requestIdentity(const Context& ctx,
                                                    const prompt::PromptRequest& request) {
  prompt::PromptRequest asked = request;
  for (int attempt = 1;; ++attempt) {
    auto identity = source_->unlockIdentity(ctx, asked);
    recordDecision(ctx, asked.path, asked.operation, decisionOf(*source_, identity));
    if (identity) return identity;
    reportRefusal(asked, identity.error());
    if (!identity.error().is(vault::ErrIncorrectPassphrase) || attempt == kPassphraseAttempts) {
      return identity;
    }
    asked.notice = "Incorrect passphrase, try again.";
  }
}

void Volume::reportRefusal(const prompt::PromptRequest& request, const Error& why) {
  if (!log_) return;
  std::string line = why.is(prompt::ErrAuthorizationCancelled) ? "authorization cancelled: "
                                                                 : "authorization refused: ";
  line += request.operation + " of " + shownPath(request.path);
  line += prompt::describeRequester(request);
  if (!why.is(prompt::ErrAuthorizationCancelled)) line += ": " + why.message();
  log_->log(line);
}

std::optional<age::X25519Identity> Volume::activeEditIdentityLocked(const std::string& key) {
  auto it = editSessions_.find(key);
  if (it == editSessions_.end()) return std::nullopt;
  auto& sessions = it->second;
  for (auto session = sessions.begin(); session != sessions.end();) {
    if (stillOpen(session->second, clock_.now())) return session->second.identity;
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
  if (authorized_.empty()) {
    unlockTimer_->stop();
    cachedIdentity_.reset();
    return;
  }
  // The latest expiry, not the earliest: earlier ones are dropped lazily.
  Clock::Instant latest = std::max_element(authorized_.begin(), authorized_.end(),
                                           [](const auto& a, const auto& b) {
                                             return a.second < b.second;
                                           })->second;
  unlockTimer_->arm(latest - clock_.now());
}

void Volume::expireCachedIdentity() {
  std::lock_guard lock(tablesMu_);
  removeExpiredAuthorizationsLocked(clock_.now());
  scheduleIdentityExpiryLocked();
}

}  // namespace cofrix::access
