/*
 * Lists directories and tests them for emptiness on top of one readdir loop, eachEntry. The two
 * listing functions differ in how they get a stream, by path or from a duplicated descriptor, then
 * share sortedEntries; isEmptyDirectory stops the same loop at its first entry. A DirStream owns
 * the stream, so it is closed on each return path.
 */
#include "base/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/unique_fd.h"

namespace cofrix {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

mode_t typeOf(DIR* d, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return DTTOIF(e.d_type);
  struct stat st;
  // Needed when the file system reports no type in d_type. Any fstatat failure gives 0, not just a
  // vanished entry.
  if (::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Calls fn(entry) for each entry but "." and ".."; stops when fn says false.
template <typename Fn>
Result<void> eachEntry(DIR* d, const std::string& path, Fn fn) {
  for (;;) {
    // readdir returns null both at the end and on error; only a zeroed errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return failErrno("readdirent " + path);
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!fn(*e)) return {};
  }
}

Result<std::vector<DirectoryEntry>> sortedEntries(DIR* d, const std::string& path) {
  std::vector<DirectoryEntry> out;
  TRY(eachEntry(d, path, [&](const dirent& e) {
    out.push_back({e.d_name, typeOf(d, e)});
    return true;
  }));
  std::sort(out.begin(), out.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<DirectoryEntry>> readDirectory(const std::string& dir) {
  DirStream d(::opendir(dir.c_str()));
  if (!d) return failErrno("open " + dir);
  return sortedEntries(d.get(), dir);
}

Result<std::vector<DirectoryEntry>> readDirectoryAt(int fd, const std::string& path) {
  // closedir also closes the stream's descriptor, so the stream gets a duplicate and the caller's
  // fd stays open; `own` closes the duplicate if fdopendir fails.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return failErrno("open " + path);
  DirStream d(::fdopendir(own.get()));
  if (!d) return failErrno("open " + path);
  (void)own.release();
  // A duplicate shares the offset, so start from the top whatever came before.
  ::rewinddir(d.get());
  return sortedEntries(d.get(), path);
}

Result<bool> isEmptyDirectory(const std::string& dir) {
  DirStream d(::opendir(dir.c_str()));
  if (!d) return failErrno("open " + dir);
  bool empty = true;
  TRY(eachEntry(d.get(), dir, [&](const dirent&) { return empty = false; }));
  return empty;
}

}  // namespace cofrix
