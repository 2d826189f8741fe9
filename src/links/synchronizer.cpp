/*
 * Compares the vault's link records with what stands at their host paths, then repairs, removes or
 * reports. runLinkSynchronizer repeats pass(), which walks the records beside the remembered seen_
 * and sends new or changed ones through inspect to synchronizeOne, and from there to syncProtected
 * or syncUnprotected. These answer through the references in Record and the problem map. States to
 * store gather in newStates_ and are written together after the walk, before kept versions expire.
 * The events and counts of a pass stand until the next one clears them.
 */
#include "links/synchronizer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/unix_time.h"
#include "base/wall_time.h"
#include "base/stat_time.h"
#include "host/paths.h"
#include "links/exchange.h"
#include "links/reprotect.h"

namespace cofrix::links {
namespace {

// isPreserved recognizes problems by these texts. This one and kRetargeted must match whole, while
// the directory texts match as prefixes because linkMissing appends advice to them.
constexpr char kReplaced[] = "pathname was replaced instead of deleted; encrypted data was preserved";
constexpr char kRetargeted[] =
    "symbolic link target changed outside cofrix; encrypted data was preserved";
// isPreserved does not list this text, so inspect drops the directory state and a record that
// remains is read again in the next pass.
constexpr char kTakenOver[] =
    "protected file was removed but its pathname now belongs to another entry";
constexpr char kDirectoryGone[] =
    "the directory of the protected link is gone; encrypted data was preserved";
constexpr char kDirectoryReplaced[] =
    "the protected link is missing from a directory that is not the one it was seen in (moved, "
    "mounted over, or reached through a changed symbolic link); encrypted data was preserved";
constexpr char kNeverSeen[] =
    "the protected link is missing and was never seen in its directory; encrypted data was "
    "preserved";

// One record's view during synchronizeOne. The helpers take it as const yet still write through
// state, events and reprotected, since these are references to the caller's objects.
struct Record {
  const vault::LinkRecord& link;
  // `expected` is the target under the current mount point, `recorded` the one the index holds.
  // They differ after the mount point moved or when an earlier update of the index failed.
  std::string hostPath, expected, recorded;
  host::LinkPlace place;
  const LinkSyncOptions& options;
  int64_t now;
  // Out: what to record of the link, when it differs from link.state.
  std::optional<vault::LinkState>& state;
  std::vector<LinkEvent>& events;
  bool& reprotected;
};

std::string trashAdvice(const std::string& hostPath) {
  return "; \"cofrix trash\" lists it, \"cofrix trash restore " + shownPath(hostPath) +
         "\" puts it back";
}

// The link was deleted and its retention is over: the encrypted file goes too.
void removeEncrypted(vault::Storage& storage, const Record& r, LinkProblems& out) {
  // A file already gone counts as removed. So when clearing the record fails below, the next
  // attempt gets past this step and can finish.
  if (auto removed = storage.removeProtectedFile(r.link.relative);
      !removed && removed.error().errnum() != ENOENT) {
    out.insert_or_assign(r.hostPath, Error::wrap("remove encrypted file", removed.error()));
    return;
  }
  if (auto cleared = storage.setLinkTarget(r.link.relative, ""); !cleared) {
    out.insert_or_assign(r.hostPath, Error::wrap("clear removed link record", cleared.error()));
    return;
  }
  // linkMissing may have noted a missing state in this same pass, as it does with zero retention.
  // It is dropped so that no state is saved for the cleared record.
  r.state.reset();
  r.events.push_back({LinkEvent::Kind::kDeleted, r.hostPath, r.now});
}

// Only the link is gone when its directory is the one it was last seen in.
std::optional<Error> directoryProblem(const Record& r) {
  if (!r.place.directory) return Error(kDirectoryGone);
  // linkMissing can store a state for a link that had none before, so a state alone does not prove
  // a sighting. Device and inode both zero count as never seen.
  if (!r.link.state || (r.link.state->dev == 0 && r.link.state->ino == 0)) return Error(kNeverSeen);
  const host::DirectoryId seenIn{static_cast<dev_t>(r.link.state->dev),
                                 static_cast<ino_t>(r.link.state->ino)};
  if (seenIn == *r.place.directory) return std::nullopt;
  return Error(kDirectoryReplaced);
}

// An equal state is not noted, so a pass in which nothing moved has no states to write.
void noteState(const Record& r, vault::LinkState next) {
  if (!r.link.state || *r.link.state != next) r.state = next;
}

// The link stands in its place: where it was seen is recorded.
void linkInPlace(const Record& r) {
  if (r.link.state && r.link.state->missingSince != 0)
    r.events.push_back({LinkEvent::Kind::kBack, r.hostPath, 0});
  // The final zero ends any missing period. The directory is dereferenced unchecked, so this is
  // only for a link that was found.
  noteState(r, {static_cast<uint64_t>(r.place.directory->dev),
                static_cast<uint64_t>(r.place.directory->ino), 0});
}

// Something of the user's stands where the link was: not missing.
void pathTaken(const Record& r) {
  // Device and inode are kept and only the missing time is cleared. If the path becomes empty
  // later, the retention period starts anew.
  if (r.link.state && r.link.state->missingSince != 0)
    noteState(r, {r.link.state->dev, r.link.state->ino, 0});
}

// The link is missing: its encrypted file stays (in the vault and in the
// mount, so a moved link keeps working) until the retention ends.
void linkMissing(vault::Storage& storage, const Record& r, LinkProblems& out) {
  // The period runs from the first pass that missed the link. With retention 100 and a first miss
  // at 1000, `until` is 1100: a pass at 1099 keeps the file, one at 1100 removes it. The start is
  // recorded even when the directory is gone or different, and that time counts. Should the known
  // directory return without its link after the period is over, the file goes in that pass.
  const std::optional<Error> elsewhere = directoryProblem(r);
  const vault::LinkState known = r.link.state.value_or(vault::LinkState{});
  const int64_t since = known.missingSince != 0 ? known.missingSince : r.now;
  const int64_t retention = r.options.retention.count();
  const int64_t until = elsewhere ? 0 : since + retention;
  // Only the first miss stores the time and raises the event. Later passes reuse the stored time,
  // so the deadline does not slide.
  if (known.missingSince == 0) {
    noteState(r, {known.dev, known.ino, since});
    r.events.push_back({LinkEvent::Kind::kMissing, r.hostPath, until});
  }
  // This comes before the retention test, so even zero retention deletes nothing when the
  // directory is not the one the link was seen in.
  if (elsewhere) {
    out.insert_or_assign(r.hostPath, Error::wrapAround("", *elsewhere, trashAdvice(r.hostPath)));
    return;
  }
  if (retention <= 0 || r.now - since >= retention) return removeEncrypted(storage, r, out);
  out.insert_or_assign(r.hostPath,
                       Error::wrapAround("", ErrLinkMissing,
                                         "; it is kept until " + formatLocalMinute(until) +
                                             trashAdvice(r.hostPath)));
}

void recordTarget(vault::Storage& storage, const Record& r, LinkProblems& out) {
  // The link already holds the expected target when this runs. If the write fails, the next pass
  // finds target and record differing and tries again.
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
  // With zero retention the earlier contents are not kept, as a keptAt of zero asks for no
  // version.
  const int64_t keptAt = r.options.retention.count() > 0 ? r.now : 0;
  if (auto again = reprotectReplacedFile(storage, r.link.relative, r.hostPath, r.expected, keptAt);
      !again) {
    // The failure text goes between the base message and the advice, so it does not match the ";
    // run" prefix that isPreserved looks for.
    out.insert_or_assign(r.hostPath, Error::wrapAround("", ErrPlaintextAtLink,
                                                       "; protecting it again failed: " +
                                                           again.error().message() + advice));
    return;
  }
  r.reprotected = true;
  if (keptAt > 0) r.events.push_back({LinkEvent::Kind::kVersionKept, r.hostPath, 0});
  r.events.push_back({LinkEvent::Kind::kReprotected, r.hostPath, 0});
  // The swap made a link to the expected target. After a move of the mount point the index still
  // names the old one.
  if (r.recorded != r.expected) recordTarget(storage, r, out);
}

// Chooses by what stands at the path: nothing, something other than a link, a link to the expected
// target, a link to the recorded one, or a foreign link. The last is left alone.
void syncProtected(vault::Storage& storage, const Record& r, LinkProblems& out) {
  const host::LinkInspection& current = r.place.link;
  if (!current.exists) return linkMissing(storage, r, out);
  if (!current.isLink) {
    pathTaken(r);
    struct stat st;
    // The inspection only told that this is no link. A fresh lstat separates a regular file, which
    // can be protected again, from a directory or other object, which is only reported.
    if (::lstat(r.hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return plaintextFound(storage, r, out);
    out.insert_or_assign(r.hostPath, Error(kReplaced));
    return;
  }
  if (current.target == r.expected) {
    linkInPlace(r);
    if (r.recorded != r.expected) recordTarget(storage, r, out);
    return;
  }
  // The expected target was tested first, so here the two differ, for example /old/a recorded and
  // /new/a expected. The link is changed before the index: if recording then fails, the next pass
  // takes the branch above and only records.
  if (current.target == r.recorded) {
    linkInPlace(r);
    // The mount point moved since the link was made.
    if (auto moved = replaceProtectedLink(r.hostPath, r.expected, r.recorded); !moved) {
      out.insert_or_assign(r.hostPath, Error::wrap("update protected link target", moved.error()));
      return;
    }
    recordTarget(storage, r, out);
    return;
  }
  pathTaken(r);
  out.insert_or_assign(r.hostPath, Error(kRetargeted));
}

// The encrypted file is gone but a link is still recorded.
void syncUnprotected(vault::Storage& storage, const Record& r, LinkProblems& out) {
  const host::LinkInspection& current = r.place.link;
  // Only a link that still holds the recorded target is removed. One pointed elsewhere belongs to
  // something else and stays.
  if (current.exists && current.isLink && current.target == r.recorded) {
    if (::unlink(r.hostPath.c_str()) != 0) {
      out.insert_or_assign(r.hostPath, Error::wrap("remove dangling protected link",
                                                   Error::fromErrno(errno, "unlink " + r.hostPath)));
      return;
    }
    // The removal must be on disk before the record is cleared. Otherwise a crash could bring back
    // the dangling link with no record left to find it by.
    if (auto synced = syncDirectory(path::dir(r.hostPath)); !synced) {
      out.insert_or_assign(r.hostPath, Error::wrap("sync removed protected link", synced.error()));
      return;
    }
  } else if (current.exists) {
    out.insert_or_assign(r.hostPath, Error(kTakenOver));
  }
  // Reached also when the link is already gone or the path is taken, since in both cases there is
  // no link of this record left to remove.
  if (auto cleared = storage.setLinkTarget(r.link.relative, ""); !cleared)
    out.insert_or_assign(r.hostPath, Error::wrap("clear dangling link record", cleared.error()));
}

// What the records of one pass share. It holds references and a view, so it must not outlive the
// call it is built for.
struct Pass {
  vault::Storage& storage;
  std::string_view mountPoint;
  const LinkSyncOptions& options;
  host::LinkInspector& inspector;
  int64_t now;
  std::vector<LinkEvent>& events;
};

// True when the record's plaintext was protected again.
bool synchronizeOne(const Pass& c, const vault::LinkRecord& link,
                    std::optional<vault::LinkState>& state, LinkProblems& out) {
  auto hostPath = vault::originalPath(link.relative);
  if (!hostPath) {
    // Without a host path the storage entry is the key. inspect looks the problem up under the
    // same key.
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
  // Clearing a record leaves an empty target, so there is no link to look for. Path problems above
  // are reported even for such a record.
  if (link.linkTarget.empty()) return false;
  bool reprotected = false;
  // Both targets are cleaned the same way, so a difference in spelling alone does not count as a
  // moved mount point.
  Record r{link,    *hostPath, path::clean(*expected), path::clean(link.linkTarget),
           *place,  c.options, c.now, state, c.events, reprotected};
  if (link.isProtected) {
    syncProtected(c.storage, r, out);
  } else {
    syncUnprotected(c.storage, r, out);
  }
  return reprotected;
}

}  // namespace

// Decides in inspect whether an outcome may stand until something changes. A text changed or
// extended elsewhere in this code must still match here, or its links are read again in each pass.
bool isPreserved(const Error& problem) {
  const std::string m = problem.message();
  return problem.is(ErrLinkMissing) || m == kReplaced || m == kRetargeted ||
         m.starts_with(kDirectoryReplaced) || m.starts_with(kDirectoryGone) ||
         m.starts_with(kNeverSeen) || problem == ErrPlaintextAtLink ||
         m.starts_with(ErrPlaintextAtLink.message() + "; run");
}

LinkProblems synchronizeLinksOnce(vault::Storage& storage, std::string_view mountPoint,
                                  LinkSyncOptions options) {
  // A new synchronizer remembers nothing, so this one pass reads each record. It also saves states
  // and expires kept versions.
  return LinkSynchronizer(storage, std::string(mountPoint), options).pass();
}

std::optional<LinkSynchronizer::DirectoryState> LinkSynchronizer::settledState(
    const std::string& directory, Directories& seen) {
  // Records come in key order, so a directory's links mostly come together.
  if (directory == seen.last) return seen.lastState;
  auto [it, fresh] = seen.states.try_emplace(directory);
  if (fresh) {
    struct stat st;
    // A directory that cannot be read keeps an empty state, which unchanged does not accept, so
    // its links are inspected again.
    if (::stat(directory.c_str(), &st) == 0) {
      const timespec m = modificationTime(st), c = changeTime(st);
      // The later of the two times counts. With a window of 3 seconds, a directory changed 2
      // seconds ago gives no state, and one changed 3 seconds ago does. The system clock is used
      // here instead of now_, which comes from the options and stands still during a pass.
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
  // The index fields are compared first, so the directory is looked at only when they agree.
  // recheckAt is needed because a retention period ends without any change in the directory: with
  // 1100 the outcome stands at 1099 and is inspected at 1100.
  return last.isProtected == link.isProtected && last.linkTarget == link.linkTarget &&
         last.linkState == link.state && (last.recheckAt == 0 || now_ < last.recheckAt) &&
         last.state && settledState(last.directory, directories) == last.state;
}

LinkSynchronizer::Seen LinkSynchronizer::inspect(const vault::LinkRecord& link,
                                                 host::LinkInspector& inspector,
                                                 Directories& directories, LinkProblems& out) {
  ++inspected_;
  auto hostPath = vault::originalPath(link.relative);
  Seen now{link.isProtected, link.linkTarget, {}, {}, {}, {}, link.state, 0};
  if (hostPath) {
    now.hostPath = *hostPath;
    now.directory = path::dir(*hostPath);
    // Taken before the link is read, so a change after it shows next time.
    now.state = settledState(now.directory, directories);
  }
  std::optional<vault::LinkState> next;
  if (synchronizeOne({storage_, mountPoint_, options_, inspector, now_, events_}, link, next, out))
    reprotected_.push_back(now.hostPath);
  if (next) {
    // The host path goes along because a failed save is reported under it, while the index is
    // keyed by storage entry.
    newStates_.insert_or_assign(link.relative, std::pair{*next, now.hostPath});
    // The memory takes the new state, which is what the index will hold in the next pass once the
    // save succeeds.
    now.linkState = next;
  }
  if (auto problem = out.find(hostPath ? *hostPath : link.relative); problem != out.end()) {
    now.problem = problem->second;
    // Only what waits for the user stands; a failed step is tried again.
    if (!isPreserved(problem->second)) now.state.reset();
    // A kept file is looked at again when its retention ends.
    if (problem->second.is(ErrLinkMissing) && now.linkState)
      now.recheckAt = now.linkState->missingSince + options_.retention.count();
  }
  if (!hostPath) now.state.reset();
  return now;
}

// One change for the whole pass: a first pass over many links that were
// never recorded costs one synced write, not one each.
void LinkSynchronizer::saveLinkStates(LinkProblems& out) {
  if (newStates_.empty()) return;
  std::map<std::string, vault::LinkState> states;
  for (const auto& [key, entry] : newStates_) states.emplace(key, entry.first);
  if (auto saved = storage_.updateLinkStates(states); !saved) {
    for (const auto& [key, entry] : newStates_) {
      out.insert_or_assign(entry.second, Error::wrap("record protected link state", saved.error()));
      // Without the directory state the next pass reads these links again and notes their states
      // anew.
      if (auto seen = seen_.find(key); seen != seen_.end()) seen->second.state.reset();
    }
  }
  newStates_.clear();
}

void LinkSynchronizer::expireKeptVersions(LinkProblems& out) {
  const int64_t retention = options_.retention.count();
  // The ids are copied out first and deleted afterwards, so nothing is removed while the index is
  // being walked. A version kept at 1000 with retention 100 goes at 1100.
  auto expired = storage_.readIndex([&](const vault::Metadata& m) {
    std::vector<std::pair<std::string, std::string>> ids;
    for (const auto& [id, kept] : m.kept)
      if (now_ - kept.keptAt >= retention) ids.emplace_back(id, kept.key);
    return ids;
  });
  for (const auto& [id, key] : expired) {
    const std::string hostPath = vault::originalPath(key).value_or(key);
    if (auto forgotten = storage_.forgetKept(id); !forgotten) {
      out.insert_or_assign(hostPath, Error::wrap("delete kept version " + id, forgotten.error()));
      // One failed deletion does not hold up the others, and no event tells of a version that is
      // still there.
      continue;
    }
    events_.push_back({LinkEvent::Kind::kVersionDeleted, hostPath, now_});
  }
}

LinkProblems LinkSynchronizer::pass() {
  LinkProblems out;
  inspected_ = 0;
  reprotected_.clear();
  events_.clear();
  // Read once, so the retention decisions of a pass all use the same moment.
  now_ = options_.now();
  Directories directories;
  host::LinkInspector inspector;
  // Records and memory are both in key order: walked side by side, the
  // memory of records gone is dropped on the way.
  auto last = seen_.begin();
  for (const vault::LinkRecord& link : storage_.linkRecords()) {
    while (last != seen_.end() && last->first < link.relative) last = seen_.erase(last);
    // With a, b, d remembered and records a, c, d, the walk matches a, drops b on reaching c,
    // inserts c before d and then matches d.
    const bool known = last != seen_.end() && last->first == link.relative;
    if (known && unchanged(link, last->second, directories)) {
      // A standing problem is reported in each pass. runLinkSynchronizer would otherwise take it
      // as solved and log it again on its return.
      if (last->second.problem) out.insert_or_assign(last->second.hostPath, *last->second.problem);
      ++last;
      continue;
    }
    Seen now = inspect(link, inspector, directories, out);
    if (known) {
      last->second = std::move(now);
      ++last;
    } else {
      // `last` is the first remembered key after this one, which makes it the right hint, and
      // inserting into a map leaves it valid.
      seen_.emplace_hint(last, link.relative, std::move(now));
    }
  }
  // What remains lies behind the last record, so its records are gone.
  seen_.erase(last, seen_.end());
  // This must follow the walk, because on failure it looks for the entries in seen_.
  saveLinkStates(out);
  expireKeptVersions(out);
  return out;
}

namespace {

void logEvent(Logger& log, const LinkEvent& e) {
  const std::string shown = shownPath(e.hostPath);
  switch (e.kind) {
    case LinkEvent::Kind::kMissing:  // its problem is logged
      break;
    case LinkEvent::Kind::kBack:
      log.log("protected link " + shown + " is back in its place");
      break;
    case LinkEvent::Kind::kDeleted:
      log.log("deleted the encrypted file of " + shown +
              ": its protected link was missing for the whole retention period");
      break;
    case LinkEvent::Kind::kVersionDeleted:
      log.log("deleted a kept earlier version of " + shown + ": its retention period ended");
      break;
    case LinkEvent::Kind::kVersionKept:  // told with the re-protection
    case LinkEvent::Kind::kReprotected:
      break;
  }
}

}  // namespace

void runLinkSynchronizer(const Context& ctx, vault::Storage& storage, std::string mountPoint,
                         Logger* log, LinkSyncOptions options, LinkNotifier notify,
                         std::chrono::nanoseconds period, LinkEventSink events) {
  LinkSynchronizer synchronizer(storage, std::move(mountPoint), options);
  std::map<std::string, std::string> lastMessages;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::map<std::string, std::string> messages;
    for (const auto& [key, error] : synchronizer.pass()) {
      std::string message = error.message();
      auto seen = lastMessages.find(key);
      // Only the previous pass is compared. A problem that stays is logged once, and one that
      // vanishes for a pass and returns is logged again.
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
    for (const LinkEvent& event : synchronizer.events()) {
      if (log) logEvent(*log, event);
      if (events) events(event);
    }
    // Replaced as a whole, so keys without a problem in this pass are forgotten.
    lastMessages = std::move(messages);
    // Ticks missed while a pass ran are dropped, not made up.
    const auto now = std::chrono::steady_clock::now();
    // Ticks are counted from the last planned one, so the length of a pass does not add to the
    // period. With 500 ms and a tick at 0, a pass ending at 120 waits 380. One ending at 1300 is
    // followed at once, and the next tick is planned for 1800.
    next += period;
    if (next < now) next = now;
    if (ctx.waitFor(next - now)) return;
  }
}

Result<void> replaceProtectedLink(const std::string& hostPath, const std::string& newTarget,
                                  const std::string& oldTarget) {
  const std::string old = path::clean(oldTarget);
  // The old link is checked after the exchange, on the entry that was displaced. A check before it
  // could miss a change made between look and swap.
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
