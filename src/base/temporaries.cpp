/*
 * Finds files in a directory whose names match a pattern and unlinks those that pass the age and
 * lock rules. sweepTemporaries opens the top directory, sweepAt lists one level and descends when
 * asked to, and sweepFile decides about a single file. Results gather in the caller's
 * SweptTemporaries, so an entry that fails is noted there and its siblings are still visited.
 */
#include "base/temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/directory.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "base/stat_time.h"

namespace cofrix {
namespace {

// A modification time in the future gives a negative difference, so with a positive age such a
// file counts as too young and is kept.
bool oldEnough(const struct stat& st, Duration age) {
  if (age <= Duration::zero()) return true;
  const timespec m = modificationTime(st);
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec));
  return std::chrono::system_clock::now() - modified >= age;
}

// Removes one file when the rules allow it now. The flock, when asked for,
// is held through the unlink, so a writer never loses a file it holds.
void sweepFile(int dir, const std::string& name, const std::string& full, const SweepRules& rules,
               SweptTemporaries& out) {
  // The entry may have changed since it was listed: O_NOFOLLOW refuses a symbolic link put in its
  // place, and O_NONBLOCK keeps the open from hanging on a FIFO.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !oldEnough(st, rules.olderThan)) return;
  // LOCK_NB skips a file whose lock is held instead of waiting for its writer. The lock taken here
  // goes when fd closes on return.
  if (rules.unlockedOnly && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (::unlinkat(dir, name.c_str(), 0) == 0) {
    out.removed.push_back(full);
  } else if (errno != ENOENT) {
    // ENOENT means the name went away in the meantime, which counts neither as removed nor as a
    // failure.
    out.failures.push_back(Error::fromErrno(errno, "remove " + full));
  }
}

// Through directory descriptors, so a tree deeper than PATH_MAX is swept too.
Result<void> sweepAt(int dir, const std::string& shown, TemporaryName name,
                     const SweepRules& rules, SweptTemporaries& out) {
  for (const DirectoryEntry& e : TRY(readDirectoryAt(dir, shown))) {
    const std::string full = path::join(shown, e.name);
    if (e.isDirectory() && rules.recurse) {
      UniqueFd below(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      auto r = below ? sweepAt(below.get(), full, name, rules, out) : failErrno("open " + full);
      if (!r) out.failures.push_back(r.error());
    } else if (e.isRegular() && name.matches(e.name)) {
      sweepFile(dir, e.name, full, rules, out);
    }
  }
  return {};
}

}  // namespace

bool TemporaryName::matches(std::string_view name) const {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The middle must not be empty, as all_of accepts an empty range: with "a." and ".tmp",
  // "a.17.tmp" leaves "17" but "a..tmp" is refused. It also stops prefix and suffix from sharing
  // characters, as "ab" and "ba" would in "aba".
  if (name.size() <= prefix.size() + suffix.size()) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> sweepTemporaries(const std::string& dir, TemporaryName name, const SweepRules& rules,
                              SweptTemporaries& out) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return {};
  if (!fd) return failErrno("open " + dir);
  return sweepAt(fd.get(), dir, name, rules, out);
}

}  // namespace cofrix
