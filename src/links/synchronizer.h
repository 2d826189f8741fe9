// Keeps protected links and the vault in step while the service runs: the
// encrypted file goes when its link was deleted from the directory it stood
// in, a link goes when its encrypted file did, links follow the mount point,
// a program's save over a link is reported (or protected again), and
// anything else found at a link's path is left alone and reported.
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
#include "base/error.h"
#include "base/logger.h"
#include "host/paths.h"
#include "vault/storage.h"

namespace cofrix::links {

inline constexpr auto kLinkSyncPeriod = std::chrono::milliseconds(500);

// Problems of one pass, by host path (by storage entry where no host path
// could be derived).
using LinkProblems = std::map<std::string, Error>;

struct LinkSyncOptions {
  // A regular file found where a link was is encrypted into the vault and
  // the link put back, instead of only being reported.
  bool reprotect = false;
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
// A missing link deletes its encrypted file only when the link was removed
// from its directory: the directory it was last seen in is still at its
// path (same device and inode). A link not seen since this synchronizer
// began needs a directory reached without symbolic links. Anything else
// (a directory moved, unmounted, or reached through a repointed link)
// keeps the encrypted data, and the link is found again when it is back.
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
    // The directory the link was last seen in.
    std::optional<host::DirectoryId> linkSeenIn;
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
  Seen inspect(const vault::LinkRecord& link, std::optional<host::DirectoryId> linkSeenIn,
               host::LinkInspector& inspector, Directories& directories, LinkProblems& out);

  vault::Storage& storage_;
  std::string mountPoint_;
  LinkSyncOptions options_;
  std::chrono::nanoseconds racyWindow_;
  std::map<std::string, Seen> seen_;  // by storage entry
  size_t inspected_ = 0;
  std::vector<std::string> reprotected_;
};

// What the service tells the user beyond its log: a protected path that
// now holds plaintext, or (`reprotected`) one whose plaintext was
// protected again.
using LinkNotifier = std::function<void(const std::string& hostPath, bool reprotected)>;

// Passes at once and then every period until `ctx` ends; each problem is
// logged when it first appears or its message changes, and plaintext found
// at a protected path is notified then too. `log` and `notify` may be null.
void runLinkSynchronizer(const Context& ctx, vault::Storage& storage, std::string mountPoint,
                         Logger* log, LinkSyncOptions options = {}, LinkNotifier notify = {},
                         std::chrono::nanoseconds period = kLinkSyncPeriod);

// Repoints the link at `hostPath` from `oldTarget` to `newTarget`; a link
// that no longer holds `oldTarget` is put back untouched.
Result<void> replaceProtectedLink(const std::string& hostPath, const std::string& newTarget,
                                  const std::string& oldTarget);

}  // namespace cofrix::links
