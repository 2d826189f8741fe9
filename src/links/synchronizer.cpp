#include "links/synchronizer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/unix_time.h"
#include "base/stat_time.h"
#include "host/paths.h"
#include "links/exchange.h"
#include "links/reprotect.h"

namespace cofrix::links {
namespace {

constexpr char kReplaced[] = "pathname was replaced instead of deleted; encrypted data was preserved";
constexpr char kRetargeted[] =
    "symbolic link target changed outside cofrix; encrypted data was preserved";
constexpr char kTakenOver[] =
    "protected file was removed but its pathname now belongs to another entry";
constexpr char kDirectoryGone[] =
    "the directory of the protected link is gone; encrypted data was preserved";
constexpr char kDirectoryReplaced[] =
    "the protected link is missing from a directory that is not the one it was seen in (moved, "
    "mounted over, or reached through a changed symbolic link); encrypted data was preserved";

// Problems where nothing was tried, because the host path holds something
// the user put there.
bool isPreserved(const Error& problem) {
  const std::string m = problem.message();
  return m == kReplaced || m == kRetargeted || m == kDirectoryReplaced ||
         problem == ErrPlaintextAtLink || m.starts_with(ErrPlaintextAtLink.message() + "; run");
}

struct Record {
  const vault::LinkRecord& link;
  std::string hostPath, expected, recorded;
  host::LinkPlace place;
  // In: where the link was last seen; out: where it is seen now.
  std::optional<host::DirectoryId>& linkSeenIn;
  const LinkSyncOptions& options;
  bool& reprotected;
};

// The link was deleted: the encrypted file goes too.
void removeEncrypted(vault::Storage& storage, const Record& r, LinkProblems& out) {
  if (auto removed = storage.removeProtectedFile(r.link.relative);
      !removed && removed.error().errnum() != ENOENT) {
    out.insert_or_assign(r.hostPath, Error::wrap("remove encrypted file", removed.error()));
    return;
  }
  if (auto cleared = storage.setLinkTarget(r.link.relative, ""); !cleared)
    out.insert_or_assign(r.hostPath, Error::wrap("clear removed link record", cleared.error()));
}

// Only the link is gone when its directory is the one it stood in.
std::optional<Error> directoryProblem(const Record& r) {
  if (!r.place.directory) return Error(kDirectoryGone);
  if (r.linkSeenIn) {
    if (*r.linkSeenIn == *r.place.directory) return std::nullopt;
  } else if (auto direct = host::reachedWithoutLinks(path::dir(r.hostPath)); !direct) {
    return direct.error();
  } else if (*direct) {
    return std::nullopt;
  }
  return Error(kDirectoryReplaced);
}

void recordTarget(vault::Storage& storage, const Record& r, LinkProblems& out) {
  if (auto set = storage.setLinkTarget(r.link.relative, r.expected); !set)
    out.insert_or_assign(r.hostPath, Error::wrap("update protected link record", set.error()));
}

// A program saved the file by renaming a new one over the link.
void plaintextFound(vault::Storage& storage, const Record& r, LinkProblems& out) {
  const std::string advice = "; run \"cofrix encrypt " + shownPath(r.hostPath) + "\" to protect it again";
  if (!r.options.reprotect) {
    out.insert_or_assign(r.hostPath, Error::wrapAround("", ErrPlaintextAtLink, advice));
    return;
  }
  if (auto again = reprotectReplacedFile(storage, r.link.relative, r.hostPath, r.expected); !again) {
    out.insert_or_assign(r.hostPath, Error::wrapAround("", ErrPlaintextAtLink,
                                                       "; protecting it again failed: " +
                                                           again.error().message() + advice));
    return;
  }
  r.reprotected = true;
  if (r.recorded != r.expected) recordTarget(storage, r, out);
}

void syncProtected(vault::Storage& storage, const Record& r, LinkProblems& out) {
  const host::LinkInspection& current = r.place.link;
  if (!current.exists) {
    if (auto problem = directoryProblem(r)) {
      out.insert_or_assign(r.hostPath, *problem);
      return;
    }
    return removeEncrypted(storage, r, out);
  }
  if (!current.isLink) {
    struct stat st;
    if (::lstat(r.hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return plaintextFound(storage, r, out);
    out.insert_or_assign(r.hostPath, Error(kReplaced));
    return;
  }
  if (current.target == r.expected) {
    r.linkSeenIn = r.place.directory;
    if (r.recorded != r.expected) recordTarget(storage, r, out);
    return;
  }
  if (current.target == r.recorded) {
    r.linkSeenIn = r.place.directory;
    // The mount point moved since the link was made.
    if (auto moved = replaceProtectedLink(r.hostPath, r.expected, r.recorded); !moved) {
      out.insert_or_assign(r.hostPath, Error::wrap("update protected link target", moved.error()));
      return;
    }
    recordTarget(storage, r, out);
    return;
  }
  out.insert_or_assign(r.hostPath, Error(kRetargeted));
}

// The encrypted file is gone but a link is still recorded.
void syncUnprotected(vault::Storage& storage, const Record& r, LinkProblems& out) {
  const host::LinkInspection& current = r.place.link;
  if (current.exists && current.isLink && current.target == r.recorded) {
    if (::unlink(r.hostPath.c_str()) != 0) {
      out.insert_or_assign(r.hostPath, Error::wrap("remove dangling protected link",
                                                   Error::fromErrno(errno, "unlink " + r.hostPath)));
      return;
    }
    if (auto synced = syncDirectory(path::dir(r.hostPath)); !synced) {
      out.insert_or_assign(r.hostPath, Error::wrap("sync removed protected link", synced.error()));
      return;
    }
  } else if (current.exists) {
    out.insert_or_assign(r.hostPath, Error(kTakenOver));
  }
  if (auto cleared = storage.setLinkTarget(r.link.relative, ""); !cleared)
    out.insert_or_assign(r.hostPath, Error::wrap("clear dangling link record", cleared.error()));
}

struct Pass {
  vault::Storage& storage;
  std::string_view mountPoint;
  const LinkSyncOptions& options;
  host::LinkInspector& inspector;
};

// True when the record's plaintext was protected again.
bool synchronizeOne(const Pass& c, const vault::LinkRecord& link,
                    std::optional<host::DirectoryId>& linkSeenIn, LinkProblems& out) {
  auto hostPath = vault::originalPath(link.relative);
  if (!hostPath) {
    out.insert_or_assign(link.relative, hostPath.error());
    return false;
  }
  auto expected = host::mountedPath(c.mountPoint, *hostPath);
  if (!expected) {
    out.insert_or_assign(*hostPath, expected.error());
    return false;
  }
  auto place = c.inspector.inspectPlace(*hostPath);
  if (!place) {
    out.insert_or_assign(*hostPath, place.error());
    return false;
  }
  if (link.linkTarget.empty()) return false;
  bool reprotected = false;
  Record r{link,       *hostPath,  path::clean(*expected), path::clean(link.linkTarget), *place,
           linkSeenIn, c.options, reprotected};
  if (link.isProtected) {
    syncProtected(c.storage, r, out);
  } else {
    syncUnprotected(c.storage, r, out);
  }
  return reprotected;
}

}  // namespace

LinkProblems synchronizeLinksOnce(vault::Storage& storage, std::string_view mountPoint,
                                  LinkSyncOptions options) {
  return LinkSynchronizer(storage, std::string(mountPoint), options).pass();
}

std::optional<LinkSynchronizer::DirectoryState> LinkSynchronizer::settledState(
    const std::string& directory, Directories& seen) {
  // Records come in key order, so a directory's links mostly come together.
  if (directory == seen.last) return seen.lastState;
  auto [it, fresh] = seen.states.try_emplace(directory);
  if (fresh) {
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0) {
      const timespec m = modificationTime(st), c = changeTime(st);
      if (nowNanos() - std::max(toNanos(m), toNanos(c)) >= racyWindow_.count())
        it->second = DirectoryState{st.st_dev, st.st_ino, m, c};
    }
  }
  seen.last = directory;
  seen.lastState = it->second;
  return it->second;
}

bool LinkSynchronizer::unchanged(const vault::LinkRecord& link, const Seen& last,
                                 Directories& directories) {
  return last.isProtected == link.isProtected && last.linkTarget == link.linkTarget &&
         last.state && settledState(last.directory, directories) == last.state;
}

LinkSynchronizer::Seen LinkSynchronizer::inspect(const vault::LinkRecord& link,
                                                 std::optional<host::DirectoryId> linkSeenIn,
                                                 host::LinkInspector& inspector,
                                                 Directories& directories, LinkProblems& out) {
  ++inspected_;
  auto hostPath = vault::originalPath(link.relative);
  Seen now{link.isProtected, link.linkTarget, {}, {}, {}, {}, std::move(linkSeenIn)};
  if (hostPath) {
    now.hostPath = *hostPath;
    now.directory = path::dir(*hostPath);
    // Taken before the link is read, so a change after it shows next time.
    now.state = settledState(now.directory, directories);
  }
  if (synchronizeOne({storage_, mountPoint_, options_, inspector}, link, now.linkSeenIn, out))
    reprotected_.push_back(now.hostPath);
  if (auto problem = out.find(hostPath ? *hostPath : link.relative); problem != out.end()) {
    now.problem = problem->second;
    // Only what waits for the user stands; a failed step is tried again.
    if (!isPreserved(problem->second)) now.state.reset();
  }
  if (!hostPath) now.state.reset();
  return now;
}

LinkProblems LinkSynchronizer::pass() {
  LinkProblems out;
  inspected_ = 0;
  reprotected_.clear();
  Directories directories;
  host::LinkInspector inspector;
  // Records and memory are both in key order: walked side by side, the
  // memory of records gone is dropped on the way.
  auto last = seen_.begin();
  for (const vault::LinkRecord& link : storage_.linkRecords()) {
    while (last != seen_.end() && last->first < link.relative) last = seen_.erase(last);
    const bool known = last != seen_.end() && last->first == link.relative;
    if (known && unchanged(link, last->second, directories)) {
      if (last->second.problem) out.insert_or_assign(last->second.hostPath, *last->second.problem);
      ++last;
      continue;
    }
    Seen now = inspect(link, known ? last->second.linkSeenIn : std::nullopt, inspector,
                       directories, out);
    if (known) {
      last->second = std::move(now);
      ++last;
    } else {
      seen_.emplace_hint(last, link.relative, std::move(now));
    }
  }
  seen_.erase(last, seen_.end());
  return out;
}

void runLinkSynchronizer(const Context& ctx, vault::Storage& storage, std::string mountPoint,
                         Logger* log, LinkSyncOptions options, LinkNotifier notify,
                         std::chrono::nanoseconds period) {
  LinkSynchronizer synchronizer(storage, std::move(mountPoint), options);
  std::map<std::string, std::string> lastMessages;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::map<std::string, std::string> messages;
    for (const auto& [key, error] : synchronizer.pass()) {
      std::string message = error.message();
      auto seen = lastMessages.find(key);
      if (seen == lastMessages.end() || seen->second != message) {
        if (log) log->log("synchronize protected link " + shownPath(key) + ": " + message);
        if (notify && error.is(ErrPlaintextAtLink)) notify(key, false);
      }
      messages.emplace(key, std::move(message));
    }
    for (const std::string& hostPath : synchronizer.reprotected()) {
      if (log)
        log->log("protected " + shownPath(hostPath) +
                 " again: the plaintext a program saved in place of its link is encrypted and the "
                 "link is back");
      if (notify) notify(hostPath, true);
    }
    lastMessages = std::move(messages);
    // Ticks missed while a pass ran are dropped, not made up.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next < now) next = now;
    if (ctx.waitFor(next - now)) return;
  }
}

Result<void> replaceProtectedLink(const std::string& hostPath, const std::string& newTarget,
                                  const std::string& oldTarget) {
  const std::string old = path::clean(oldTarget);
  LinkOutcome outcome =
      exchangePathWithSymlink(hostPath, newTarget, [&](const std::string& displaced) -> Result<void> {
        auto found = TRY(host::inspectProtectedLink(displaced));
        if (!found.exists || !found.isLink || found.target != old)
          return fail("protected link changed while its target was being updated");
        return {};
      });
  if (outcome.error) return fail(*outcome.error);
  return {};
}

}  // namespace cofrix::links
