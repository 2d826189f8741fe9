/*
 * Decides whether a request gets the identity that decrypts a protected file. An open edit session
 * or a remembered approval answers at once; otherwise the user is prompted, and a granted answer
 * may be remembered for a while. One cached identity serves all files, and the approvals kept per
 * file say who may use it, for what and until when. The approvals, edit sessions and cached
 * identity are guarded by tablesMu_, which the methods ending in Locked expect to be held.
 * unlockMu_ is separate: it is held across a prompt, so that tablesMu_ need not be.
 */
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

Clock::Instant addSaturating(Clock::Instant t, Duration d) {
  // Compares with the room left instead of adding first, so a very long duration ends at the
  // maximum and does not overflow.
  if (d > Clock::Instant::max() - t) return Clock::Instant::max();
  return t + d;
}

// The key itself or anything below it.
bool within(const std::string& key, const std::string& top) {
  // The check for '/' keeps siblings out: "docs/a" is within "docs", but "docs2" is not.
  return key == top || (key.size() > top.size() && key.starts_with(top) && key[top.size()] == '/');
}

// The grant is looked at only on success. An error that is neither a cancellation nor a wrong
// passphrase counts as refused, including a prompt that failed for another reason.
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

// What the run may do with a file it was allowed to create: what is in it
// is its own.
AccessSet runAccessFor(AccessSet granted) {
  // Only a grant of exactly create (4) widens, to 7; read (1) stays 1. The wider set goes to the
  // run that asked, while later runs get what was needed and no more.
  return granted == kCreateAccess ? kReadAccess | kWriteAccess | kCreateAccess : granted;
}

std::string_view verbOf(AccessSet needed) {
  switch (needed) {
    case kReadAccess:
      return "read it";
    case kWriteAccess:
      return "write it";
    case kCreateAccess:
      return "create it and read and write what it puts there";
    default:
      return "read and write it";
  }
}

}  // namespace

// A negative duration counts as zero. Approvals already given keep the end computed for them, but
// the scope is read at each check, so a new one applies to them at once.
void Volume::setApprovalRules(Duration sameRunFor, ApprovalScope scope) {
  std::lock_guard lock(tablesMu_);
  sameRunFor_ = std::max(sameRunFor, Duration::zero());
  scope_ = scope;
}

Result<age::X25519Identity> Volume::unlockIdentity(const Context& ctx,
                                                   std::string_view virtualPath,
                                                   std::string_view operation, Wait wait) {
  const auto stored = TRY(storage_->statStored(virtualPath));
  return authorize(ctx, virtualPath, operation, wait, stored ? &*stored : nullptr);
}

Result<SecretBuffer> Volume::decryptFile(const Context& ctx, std::string_view virtualPath,
                                        std::string_view operation, Wait wait) {
  // Checked and decrypted through one descriptor: what is served is the
  // very file whose approval was checked.
  const vault::OpenedStored file = TRY(storage_->openStored(virtualPath));
  // The file is opened before this, so one that cannot be opened fails without a prompt.
  auto identity = TRY(authorize(ctx, virtualPath, operation, wait, &file.info));
  return storage_->decryptOpened(virtualPath, file, identity);
}

Result<age::X25519Identity> Volume::authorize(const Context& ctx, std::string_view virtualPath,
                                              std::string_view operation, Wait wait,
                                              const struct stat* stored) {
  const vault::VirtualPath file = TRY(vault::VirtualPath::parse(virtualPath));
  // Without a caller the pid stays 0 and the requester empty. Such a request matches no run and no
  // program, so a remembered approval can cover it only in the any-program scope.
  Asked asked{file.key(), file.promptPath(), operation, accessOf(operation), {}, 0};
  if (ctx.caller()) {
    host::CallerIdentity found = callers_.lookup(ctx.caller()->pid);
    asked.pid = found.pid;
    asked.who = Requester{found.run, std::move(found.program)};
  }
  // Has to come before the lookup below: a file changed from outside loses its approvals and
  // sessions here, before they could answer.
  if (stored) checkStored(ctx, asked, virtualPath, *stored);

  if (auto remembered = rememberedIdentity(asked)) {
    recordDecision(ctx, asked.promptPath, operation, remembered->decision);
    return std::move(remembered->identity);
  }
  // Both the lock and the prompt below can block, so a caller that must not wait leaves here.
  if (wait == Wait::kNever) return fail(ErrWouldWait);

  // With both durations zero no answer is kept, so waiting for another request's prompt would gain
  // nothing and prompts need not take turns.
  const bool remembering = unlockFor_ > Duration::zero() || sameRunFor_ > Duration::zero();
  std::unique_lock<RWLock> prompting;
  if (remembering) {
    TRY(unlockMu_.lock(ctx));
    // The lock is already taken; the guard only releases it. It is held until after remember(), so
    // the next request in line finds the new approval and need not prompt.
    prompting = std::unique_lock(unlockMu_, std::adopt_lock);
    // Answered while this request waited for the prompt before it.
    if (auto remembered = rememberedIdentity(asked)) {
      recordDecision(ctx, asked.promptPath, operation, remembered->decision);
      return std::move(remembered->identity);
    }
  }

  prompt::PromptRequest request;
  request.path = asked.promptPath;
  request.operation = std::string(operation);
  request.pid = asked.pid;
  request.setRequester(host::describeRequester(asked.pid, &ownCommands_));
  request.covers = coverage(asked);
  // A refusal returns here and is not remembered, so the next request in line prompts for itself.
  auto identity = TRY(requestIdentity(ctx, request));
  if (remembering) remember(asked, identity);
  return identity;
}

void Volume::checkStored(const Context& ctx, const Asked& asked, std::string_view virtualPath,
                         const struct stat& stored) {
  if (storage_->noteStored(virtualPath, stored) != vault::Sighting::kChangedOutside) return;
  {
    std::lock_guard lock(tablesMu_);
    approvals_.erase(asked.key);
    editSessions_.erase(asked.key);
    // The identity is shared by the approvals of all files, so it is dropped only when none is
    // left.
    if (approvals_.empty()) cachedIdentity_.reset();
  }
  if (log_) {
    log_->log("vault file of " + shownPath(asked.promptPath) +
              " changed outside cofrix: its approvals and edit sessions ended");
  }
  recordDecision(ctx, asked.promptPath, asked.operation, Decision::kChangedOutside);
}

std::optional<Volume::Remembered> Volume::rememberedIdentity(const Asked& asked) {
  std::unique_lock lock(tablesMu_);
  // An open edit session answers first, whatever the requester or access, with the identity it
  // holds itself; it does not depend on cachedIdentity_.
  if (auto identity = activeEditIdentityLocked(asked.key)) {
    return Remembered{std::move(*identity), Decision::kEditSession};
  }
  const Clock::Instant now = clock_.now();
  // This also drops the cached identity when the last approval has expired, which the next check
  // then sees.
  removeExpiredAuthorizationsLocked(now);
  if (!cachedIdentity_) return std::nullopt;
  if (auto it = approvals_.find(asked.key); it != approvals_.end()) {
    for (const Approval& a : it->second) {
      if (a.covers(asked.needed, asked.who, scope_, now)) {
        return Remembered{*cachedIdentity_, Decision::kRemembered};
      }
    }
  }
  // Applies to a plain create only; a request that also needs to read or write is not covered by a
  // neighbour. The new approval gets a full window from now. The timer is left as it is, since
  // expireCachedIdentity() works out the latest end anew.
  if (asked.needed == kCreateAccess && createCoveredLocked(asked, now)) {
    // The new file is the run's own, as if it had been asked.
    rememberLocked(asked, now);
    return Remembered{*cachedIdentity_, Decision::kRemembered};
  }
  return std::nullopt;
}

// A program approved for a file may make new files beside it (an editor's
// swap file, a lock file to rename over it): they hold nothing the user
// has not given it.
bool Volume::createCoveredLocked(const Asked& asked, Clock::Instant now) const {
  const std::string dir = path::dir(asked.key);
  // The table is sorted by key, so everything below the directory lies in one stretch starting
  // here.
  for (auto it = approvals_.lower_bound(dir + "/");
       it != approvals_.end() && it->first.starts_with(dir + "/"); ++it) {
    // The stretch also holds deeper files: for "a", the key "a/b/c" starts with "a/" but lies in
    // "a/b".
    if (path::dir(it->first) != dir) continue;
    for (const Approval& a : it->second) {
      // The access is left out on purpose of the check: holding a read approval for a neighbour is
      // enough.
      if (a.heldBy(asked.who, scope_, now)) return true;
    }
  }
  return false;
}

void Volume::recordDecision(const Context& ctx, std::string_view path,
                            std::string_view operation, Decision decision) {
  if (accessLog_) accessLog_->record(decision, operation, path, ctx.caller() ? ctx.caller()->pid : 0);
}

void Volume::remember(const Asked& asked, const age::X25519Identity& identity) {
  std::lock_guard lock(tablesMu_);
  cachedIdentity_ = identity;
  rememberLocked(asked, clock_.now());
  // rememberLocked() may have added nothing, for instance when only the same-run time is set and
  // the run is unknown. The identity must not stay without an approval.
  if (approvals_.empty()) cachedIdentity_.reset();
  scheduleIdentityExpiryLocked();
}

// Fills two windows that end separately. With 60 seconds for the same run and no unlock window,
// laterUntil equals now and covers nobody, while the run that asked is covered for 60 seconds. An
// approval with neither window open is not stored.
void Volume::rememberLocked(const Asked& asked, Clock::Instant now) {
  Approval a;
  if (asked.who.run) {
    a.run = *asked.who.run;
    a.program = asked.who.program;
    a.runAccess = runAccessFor(asked.needed);
    a.runUntil = addSaturating(now, sameRunFor_);
  }
  a.laterAccess = asked.needed;
  a.laterUntil = addSaturating(now, unlockFor_);
  if (a.expiry() <= now) return;
  // Earlier approvals of the file stay beside the new one. Each is checked by itself, so one for
  // reading and one for writing do not add up to a read/write request.
  approvals_[asked.key].push_back(std::move(a));
}

// What the prompt tells the user an approval will allow, and for how long.
std::string Volume::coverage(const Asked& asked) const {
  if (asked.operation == "edit") return "Approving allows every open of it while the editor runs.";
  const std::string verb(verbOf(asked.needed));
  if (unlockFor_ > Duration::zero()) {
    if (scope_ == ApprovalScope::kAnyProgram) {
      return "Approving lets any program " + verb + " for " + spokenDuration(unlockFor_) + ".";
    }
    if (asked.who.program) {
      // The run that asked is covered until the later of the two ends, so the longer time is
      // named.
      return "Approving lets this program " + verb + " for " + spokenDuration(std::max(unlockFor_, sameRunFor_)) + ".";
    }
  }
  // Also reached with an unlock window set when the program is hidden: laterRun() then matches
  // nothing in the program scope, which leaves only the same-run time.
  if (sameRunFor_ > Duration::zero() && asked.who.run) {
    return "Approving lets this run of the program " + verb + " again for " +
           spokenDuration(sameRunFor_) + ", while it runs.";
  }
  return "Approving allows this one open.";
}

void Volume::forgetPaths(std::span<const std::string> virtualPaths) {
  std::lock_guard lock(tablesMu_);
  for (const auto& p : virtualPaths) {
    // Both tables are keyed this way, and entries below the key go too, so forgetting a directory
    // covers its files.
    const std::string top = vault::metadataKey(p);
    std::erase_if(approvals_, [&](const auto& entry) { return within(entry.first, top); });
    std::erase_if(editSessions_, [&](const auto& entry) { return within(entry.first, top); });
  }
  // The timer finds nothing left and lets the identity go.
  if (approvals_.empty()) cachedIdentity_.reset();
}

Result<age::X25519Identity> Volume::requestIdentity(const Context& ctx,
                                                    const prompt::PromptRequest& request) {
  prompt::PromptRequest asked = request;
  // Only a wrong passphrase is asked again, and every attempt is recorded. Two mistakes and then
  // the right one leave three records; a third mistake returns its error.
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

// Returns the identity of the first session still open and erases the ended ones met before it.
// Leaving the loop means all had ended, so the file's whole entry goes.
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
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    // An approval stays while either of its windows is open; covers() checks each window again.
    std::erase_if(it->second, [&](const Approval& a) { return a.expiry() <= now; });
    it = it->second.empty() ? approvals_.erase(it) : std::next(it);
  }
  if (approvals_.empty()) cachedIdentity_.reset();
}

void Volume::scheduleIdentityExpiryLocked() {
  Clock::Instant latest = Clock::Instant::min();
  for (const auto& [key, list] : approvals_) {
    for (const Approval& a : list) latest = std::max(latest, a.expiry());
  }
  // The minimum is left only when there are no approvals, so there is nothing to time and no
  // reason to keep the identity.
  if (latest == Clock::Instant::min()) {
    unlockTimer_->stop();
    cachedIdentity_.reset();
    return;
  }
  // The latest expiry, not the earliest: earlier ones are dropped lazily.
  unlockTimer_->arm(latest - clock_.now());
}

void Volume::expireCachedIdentity() {
  std::lock_guard lock(tablesMu_);
  removeExpiredAuthorizationsLocked(clock_.now());
  // Approvals that are still valid arm the timer again for the latest end among them.
  scheduleIdentityExpiryLocked();
}

}  // namespace cofrix::access
