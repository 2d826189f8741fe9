// The open vault as the service uses it: the storage below, plus the gate
// that every access to a file's contents passes — remembered authorizations
// and edit sessions, or a prompt.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/access_log.h"
#include "access/approval.h"
#include "age/x25519.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/rwlock.h"
#include "base/secret.h"
#include "base/logger.h"
#include "base/secret_buffer.h"
#include "host/process.h"
#include "host/caller_identity.h"
#include "host/requester.h"
#include "prompt/prompter.h"
#include "vault/storage.h"

namespace cofrix::access {

struct EditSession {
  age::X25519Identity identity;
  host::ProcessIdentity owner;
  // The editor the owner started for it, which the session ends with; until
  // the owner names it, the session lasts no longer than `editorDue`.
  std::optional<host::ProcessIdentity> editor;
  Clock::Instant editorDue{};
};
// Whether the session still stands: its owner and its editor run.
bool stillOpen(const EditSession& session, Clock::Instant now);

// Whether a call may wait: for a lock, or for the user.
enum class Wait { kMay, kNever };
inline const Error ErrWouldWait("the request would have to wait");

inline constexpr size_t kMaxEditSessionsPerFile = 32;
inline constexpr size_t kMaxEditSessionsPerOwner = 32;

class Volume {
 public:
  // Checks in order: identity source, maximum size, unlock duration; then
  // loads the storage.
  static Result<std::unique_ptr<Volume>> load(const std::string& vault,
                                              std::shared_ptr<prompt::IdentitySource> source,
                                              int64_t maxFileSize, Duration unlockFor,
                                              Clock& clock = systemClock());
  // Stops the expiry timer and the edit-session monitors.
  ~Volume();

  vault::Storage& storage() { return *storage_; }
  const vault::Storage& storage() const { return *storage_; }
  Duration unlockFor() const { return unlockFor_; }

  // How long the run that was asked may repeat an access it was given
  // (even with no unlock window), and whom the unlock window reaches.
  // Set before the volume serves.
  void setApprovalRules(Duration sameRunFor, ApprovalScope scope);
  Duration sameRunFor() const { return sameRunFor_; }
  ApprovalScope approvalScope() const { return scope_; }

  // The identity for one access to a file: from a live edit session, a
  // remembered approval that covers the caller and the access, or the
  // identity source. `operation` is "read", "read/write", "truncate",
  // "create" or "edit". With Wait::kNever, fails with ErrWouldWait instead
  // of waiting for the unlock state or asking. Whatever is remembered holds
  // only while the stored file is the one the service last wrote or saw.
  Result<age::X25519Identity> unlockIdentity(const Context& ctx, std::string_view virtualPath,
                                             std::string_view operation, Wait wait = Wait::kMay);
  Result<SecretBuffer> decryptFile(const Context& ctx, std::string_view virtualPath,
                                  std::string_view operation, Wait wait = Wait::kMay);
  // Always asks; leaves the remembered state alone.
  Result<age::X25519Identity> requestIdentity(const Context& ctx,
                                              const prompt::PromptRequest& request);
  // Forgets every authorization and edit session.
  void lock();
  // Forgets those of the files at these paths and below them: a name change
  // may put another file under a name the user approved.
  void forgetPaths(std::span<const std::string> virtualPaths);
  // Where refused and cancelled authorizations are reported; may be null.
  void setLog(Logger* log) { log_ = log; }
  // Where every decision on a file's contents is recorded; may be null.
  void setAccessLog(AccessLog* log) { accessLog_ = log; }
  AccessLog* accessLog() const { return accessLog_; }

  // At most kMaxEditSessionsPerFile sessions on one file and
  // kMaxEditSessionsPerOwner of one process; more give EUSERS.
  Result<void> beginEditSession(const Context& ctx, std::string_view virtualPath,
                                std::string_view token, uint32_t ownerPID);
  Result<void> endEditSession(std::string_view virtualPath, std::string_view token,
                              uint32_t callerPID);
  Result<void> setEditSessionEditor(std::string_view virtualPath, std::string_view token,
                                    uint32_t callerPID, uint32_t editorPID);
  // This program's commands that told the service who they are.
  host::OwnCommands& ownCommands() { return ownCommands_; }

 private:
  Volume(std::unique_ptr<vault::Storage> storage, std::shared_ptr<prompt::IdentitySource> source,
         Duration unlockFor, Clock& clock);

  struct Remembered {
    age::X25519Identity identity;
    Decision decision;  // kRemembered or kEditSession
  };
  // One access to be decided.
  struct Asked {
    std::string key;
    std::string promptPath;
    std::string_view operation;
    AccessSet needed = 0;
    Requester who;
    uint32_t pid = 0;
  };
  Result<age::X25519Identity> authorize(const Context& ctx, std::string_view virtualPath,
                                        std::string_view operation, Wait wait,
                                        const struct stat* stored);
  // A stored file that changed behind the service's back ends what was
  // remembered for its name, and says so.
  void checkStored(const Context& ctx, const Asked& asked, std::string_view virtualPath,
                   const struct stat& stored);
  std::optional<Remembered> rememberedIdentity(const Asked& asked);
  bool createCoveredLocked(const Asked& asked, Clock::Instant now) const;
  void recordDecision(const Context& ctx, std::string_view path, std::string_view operation,
                      Decision decision);
  void remember(const Asked& asked, const age::X25519Identity& identity);
  void rememberLocked(const Asked& asked, Clock::Instant now);
  std::string coverage(const Asked& asked) const;
  void reportRefusal(const prompt::PromptRequest& request, const Error& why);
  std::optional<age::X25519Identity> activeEditIdentityLocked(const std::string& key);
  void removeExpiredAuthorizationsLocked(Clock::Instant now);
  void scheduleIdentityExpiryLocked();
  void expireCachedIdentity();
  // One monitor watches every edit session's owner; it starts with the
  // first session and ends at the first tick that finds none.
  void monitorEditSessions(std::stop_token stop);
  Result<void> ensureMonitorLocked();
  Result<void> checkSessionLimitsLocked(const std::string& key, std::string_view token,
                                        const host::ProcessIdentity& owner) const;

  std::unique_ptr<vault::Storage> storage_;
  std::shared_ptr<prompt::IdentitySource> source_;
  Duration unlockFor_;
  Duration sameRunFor_ = std::chrono::minutes(1);
  ApprovalScope scope_ = ApprovalScope::kProgram;
  Clock& clock_;

  Logger* log_ = nullptr;
  AccessLog* accessLog_ = nullptr;
  host::CallerIdentityCache callers_;
  host::OwnCommands ownCommands_;

  // Held through a prompt while authorizations are remembered, so that a
  // request that waited behind a prompt for its file is answered from
  // memory; a request waiting for it gives up when it is interrupted.
  RWLock unlockMu_;
  // Guards everything below; held only briefly, never through a prompt.
  std::mutex tablesMu_;
  std::optional<age::X25519Identity> cachedIdentity_;
  std::map<std::string, std::vector<Approval>> approvals_;
  std::map<std::string, std::map<std::string, EditSession>> editSessions_;
  // Re-armed, never replaced, under tablesMu_; destroyed (which waits for
  // its callback, and that takes tablesMu_) only outside it.
  std::unique_ptr<Timer> unlockTimer_;

  bool monitorRunning_ = false;
  std::jthread monitor_;  // replaced only under tablesMu_

  friend struct VolumeTestPeer;
};

}  // namespace cofrix::access
