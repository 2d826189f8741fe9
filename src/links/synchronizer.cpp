#include "links/synchronizer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "base/unix_time.h"
#include "host/paths.h"
#include "links/exchange.h"

namespace cofrix::links {
namespace {

constexpr char kReplaced[] = "pathname was replaced instead of deleted; encrypted data was preserved";
constexpr char kRetargeted[] =
    "symbolic link target changed outside cofrix; encrypted data was preserved";
constexpr char kTakenOver[] =
    "protected file was removed but its pathname now belongs to another entry";

// Problems where nothing was tried, because the host path holds something
// the user put there.
bool isPreserved(const Error& problem) {
  return problem.message() == kReplaced || problem.message() == kRetargeted;
}

struct Record {
  const vault::LinkRecord& link;
  std::string hostPath, expected, recorded;
  host::LinkInspection current;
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

void recordTarget(vault::Storage& storage, const Record& r, LinkProblems& out) {
  if (auto set = storage.setLinkTarget(r.link.relative, r.expected); !set)
    out.insert_or_assign(r.hostPath, Error::wrap("update protected link record", set.error()));
}

void syncProtected(vault::Storage& storage, const Record& r, LinkProblems& out) {
  if (!r.current.exists) return removeEncrypted(storage, r, out);
  if (!r.current.isLink) {
    out.insert_or_assign(r.hostPath, Error(kReplaced));
    return;
  }
  if (r.current.target == r.expected) {
    if (r.recorded != r.expected) recordTarget(storage, r, out);
    return;
  }
  if (r.current.target == r.recorded) {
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
  if (r.current.exists && r.current.isLink && r.current.target == r.recorded) {
    if (::unlink(r.hostPath.c_str()) != 0) {
      out.insert_or_assign(r.hostPath, Error::wrap("remove dangling protected link",
                                                   Error::fromErrno(errno, "unlink " + r.hostPath)));
      return;
    }
    if (auto synced = syncDirectory(path::dir(r.hostPath)); !synced) {
      out.insert_or_assign(r.hostPath, Error::wrap("sync removed protected link", synced.error()));
      return;
    }
  } else if (r.current.exists) {
    out.insert_or_assign(r.hostPath, Error(kTakenOver));
  }
  if (auto cleared = storage.setLinkTarget(r.link.relative, ""); !cleared)
    out.insert_or_assign(r.hostPath, Error::wrap("clear dangling link record", cleared.error()));
}

void synchronizeOne(vault::Storage& storage, std::string_view mountPoint,
                    host::LinkInspector& inspector, const vault::LinkRecord& link,
                    LinkProblems& out) {
  auto hostPath = vault::originalPath(link.relative);
  if (!hostPath) {
    out.insert_or_assign(link.relative, hostPath.error());
    return;
  }
  auto expected = host::mountedPath(mountPoint, *hostPath);
  if (!expected) {
    out.insert_or_assign(*hostPath, expected.error());
    return;
  }
  auto current = inspector.inspect(*hostPath);
  if (!current) {
    out.insert_or_assign(*hostPath, current.error());
    return;
  }
  if (link.linkTarget.empty()) return;
  Record r{link, *hostPath, path::clean(*expected), path::clean(link.linkTarget), *current};
  if (link.isProtected) {
    syncProtected(storage, r, out);
  } else {
    syncUnprotected(storage, r, out);
  }
}

}  // namespace

LinkProblems synchronizeLinksOnce(vault::Storage& storage, std::string_view mountPoint) {
  return LinkSynchronizer(storage, std::string(mountPoint)).pass();
}

std::optional<LinkSynchronizer::DirectoryState> LinkSynchronizer::settledState(
    const std::string& directory, Directories& seen) {
  // Records come in key order, so a directory's links mostly come together.
  if (directory == seen.last) return seen.lastState;
  auto [it, fresh] = seen.states.try_emplace(directory);
  if (fresh) {
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0 &&
        nowNanos() - std::max(toNanos(st.st_mtim), toNanos(st.st_ctim)) >= racyWindow_.count())
      it->second = DirectoryState{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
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
                                                 host::LinkInspector& inspector,
                                                 Directories& directories, LinkProblems& out) {
  ++inspected_;
  auto hostPath = vault::originalPath(link.relative);
  Seen now{link.isProtected, link.linkTarget, {}, {}, {}, {}};
  if (hostPath) {
    now.hostPath = *hostPath;
    now.directory = path::dir(*hostPath);
    // Taken before the link is read, so a change after it shows next time.
    now.state = settledState(now.directory, directories);
  }
  synchronizeOne(storage_, mountPoint_, inspector, link, out);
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
    Seen now = inspect(link, inspector, directories, out);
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
                         Logger* log, std::chrono::nanoseconds period) {
  LinkSynchronizer synchronizer(storage, std::move(mountPoint));
  std::map<std::string, std::string> lastMessages;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::map<std::string, std::string> messages;
    for (const auto& [key, error] : synchronizer.pass()) {
      std::string message = error.message();
      auto seen = lastMessages.find(key);
      if (log && (seen == lastMessages.end() || seen->second != message))
        log->log("synchronize protected link " + key + ": " + message);
      messages.emplace(key, std::move(message));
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
