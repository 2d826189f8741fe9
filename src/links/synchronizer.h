// Keeps protected links and the vault in step while the service runs: a
// link missing from the directory it stood in is marked and its encrypted
// file kept for the retention period (then deleted), a link goes when its
// encrypted file did, links follow the mount point, a program's save over a
// link is reported (or protected again), and anything else found at a
// link's path is left alone and reported. Earlier versions kept by a
// replacement go when their retention ends.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/unix_time.h"
#include "base/error.h"
#include "base/logger.h"
#include "host/paths.h"
#include "vault/storage.h"

namespace cofrix::links {

inline constexpr auto kLinkSyncPeriod = std::chrono::milliseconds(500);

// A link missing from where it was seen: its encrypted file is kept. The
// problem of its record, and what status tells.
inline const Error ErrLinkMissing("the protected link is missing; encrypted data was preserved");
// Problems where nothing was tried because the host path holds something
// the user put there, or the link is missing and its file kept.
bool isPreserved(const Error& problem);

// What a pass did that the user should hear of beyond the problems.
struct LinkEvent {
  enum class Kind {
    kMissing,         // first seen missing; `until` tells when its file goes
    kBack,            // a missing link is in its place again
    kDeleted,         // a missing link's encrypted file was deleted
    kVersionDeleted,  // a kept earlier version's retention ended
    kVersionKept,     // the stored contents were kept before a re-protection replaced them
    kReprotected,     // plaintext saved over the link was protected again
  };
  Kind kind;
  std::string hostPath;
  int64_t until = 0;  // nanoseconds since the epoch; 0: kept until the user decides
};

// Problems of one pass, by host path (by storage entry where no host path
// could be derived).
using LinkProblems = std::map<std::string, Error>;

struct LinkSyncOptions {
  // A regular file found where a link was is encrypted into the vault and
  // the link put back, instead of only being reported.
  bool reprotect = false;
  // Zero: a link deleted from its directory deletes its encrypted file at once.
  Duration retention = vault::kDefaultRetention;
  // Nanoseconds since the epoch.
  std::function<int64_t()> now = nowNanos;
};

// One pass over every link record; a problem with one never stops the pass.
LinkProblems synchronizeLinksOnce(vault::Storage& storage, std::string_view mountPoint,
                                  LinkSyncOptions options = {});

// Passes that remember what they saw. A link is never changed in place, so
// while a record's index entry and its directory (identity, modification
// and change times) stay as they were at its last inspection, its outcome
// stands and its link is not read again. A directory changed within the
// last few seconds is always read, as its times may not have moved yet.
//
// The index keeps, with each link, the directory it was last seen in and
// since when it is missing. A missing link's encrypted file is deleted
// only once the retention period has passed and only when the directory
// at its path is still the one it was seen in (same device and inode).
// Anything else (a directory moved, unmounted, or reached through a
// repointed link, or a link never seen in place) keeps the encrypted data
// until the user decides, and the link is found again when it is back.
class LinkSynchronizer {
 public:
  // Directory times newer than `racyWindow` are not trusted to show a later
  // change (file systems keep them at a coarse granularity).
  LinkSynchronizer(vault::Storage& storage, std::string mountPoint, LinkSyncOptions options = {},
                   std::chrono::nanoseconds racyWindow = std::chrono::seconds(3))
      : storage_(storage),
        mountPoint_(std::move(mountPoint)),
        options_(options),
        racyWindow_(racyWindow) {}
  LinkProblems pass();
  // How many links the last pass read.
  size_t inspected() const { return inspected_; }
  // The host paths whose plaintext the last pass protected again.
  const std::vector<std::string>& reprotected() const { return reprotected_; }
  const std::vector<LinkEvent>& events() const { return events_; }

 private:
  struct DirectoryState {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    friend bool operator==(const DirectoryState& a, const DirectoryState& b) {
      return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
             a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
             a.ctime.tv_nsec == b.ctime.tv_nsec;
    }
  };
  struct Seen {
    bool isProtected = false;
    std::string linkTarget, hostPath, directory;
    std::optional<DirectoryState> state;  // none: read it again next time
    std::optional<Error> problem;
    std::optional<vault::LinkState> linkState;
    int64_t recheckAt = 0;  // when a kept file's retention ends; 0: never
  };
  // What one pass saw of directories: each is looked at once.
  struct Directories {
    std::map<std::string, std::optional<DirectoryState>> states;
    std::string last;
    std::optional<DirectoryState> lastState;
  };
  // The directory's state now, when old enough to be trusted.
  std::optional<DirectoryState> settledState(const std::string& directory, Directories& seen);
  bool unchanged(const vault::LinkRecord& link, const Seen& last, Directories& directories);
  Seen inspect(const vault::LinkRecord& link, host::LinkInspector& inspector,
               Directories& directories, LinkProblems& out);
  void saveLinkStates(LinkProblems& out);
  void expireKeptVersions(LinkProblems& out);

  vault::Storage& storage_;
  std::string mountPoint_;
  LinkSyncOptions options_;
  std::chrono::nanoseconds racyWindow_;
  std::map<std::string, Seen> seen_;  // by storage entry
  size_t inspected_ = 0;
  std::vector<std::string> reprotected_;
  std::vector<LinkEvent> events_;
  int64_t now_ = 0;  // of the pass
  // States seen this pass, saved at its end: key, state and host path.
  std::map<std::string, std::pair<vault::LinkState, std::string>> newStates_;
};

// What the service tells the user beyond its log: a protected path that
// now holds plaintext, or (`reprotected`) one whose plaintext was
// protected again.
using LinkNotifier = std::function<void(const std::string& hostPath, bool reprotected)>;
// Each event as it happens (for the access log).
using LinkEventSink = std::function<void(const LinkEvent& event)>;

// Passes at once and then every period until `ctx` ends; each problem is
// logged when it first appears or its message changes, and plaintext found
// at a protected path is notified then too. `log`, `notify` and `events`
// may be null.
void runLinkSynchronizer(const Context& ctx, vault::Storage& storage, std::string mountPoint,
                         Logger* log, LinkSyncOptions options = {}, LinkNotifier notify = {},
                         std::chrono::nanoseconds period = kLinkSyncPeriod,
                         LinkEventSink events = {});

// Repoints the link at `hostPath` from `oldTarget` to `newTarget`; a link
// that no longer holds `oldTarget` is put back untouched.
Result<void> replaceProtectedLink(const std::string& hostPath, const std::string& newTarget,
                                  const std::string& oldTarget);

}  // namespace cofrix::links
