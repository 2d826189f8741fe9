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

bool oldEnough(const struct stat& st, Duration age) {
  if (age <= Duration::zero()) return true;
  const timespec m = modificationTime(st);
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec));
  return std::chrono::system_clock::now() - modified >= age;
}

// Removes one file when the rules allow it now. The flock, when asked for,
// is held through the unlink, so a writer never loses a file it holds.
void sweepFile(const std::string& full, const SweepRules& rules, SweptTemporaries& out) {
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !oldEnough(st, rules.olderThan)) return;
  if (rules.unlockedOnly && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (::unlink(full.c_str()) == 0) {
    out.removed.push_back(full);
  } else if (errno != ENOENT) {
    out.failures.push_back(Error::fromErrno(errno, "remove " + full));
  }
}

}  // namespace

bool TemporaryName::matches(std::string_view name) const {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.size() <= prefix.size() + suffix.size()) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> sweepTemporaries(const std::string& dir, TemporaryName name, const SweepRules& rules,
                              SweptTemporaries& out) {
  auto entries = readDirectory(dir);
  if (!entries && entries.error().errnum() == ENOENT) return {};
  for (const DirectoryEntry& e : TRY(std::move(entries))) {
    const std::string full = path::join(dir, e.name);
    if (e.isDirectory() && rules.recurse) {
      if (auto r = sweepTemporaries(full, name, rules, out); !r) out.failures.push_back(r.error());
    } else if (e.isRegular() && name.matches(e.name)) {
      sweepFile(full, rules, out);
    }
  }
  return {};
}

}  // namespace cofrix
