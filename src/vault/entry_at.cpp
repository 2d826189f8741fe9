/*
 * Walks a relative path from a root descriptor, opening each directory on the way and leaving the
 * last name unopened for the caller's own *at call. Each step replaces the descriptor of the one
 * before, so only one is held.
 */
#include "vault/entry_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"

namespace cofrix::vault {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The result owns its descriptor, so the caller's root must be copied, not wrapped.
Result<UniqueFd> duplicate(int fd, std::string_view shown) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return failErrno("open " + std::string(shown));
  return copy;
}

Result<UniqueFd> enter(int dir, const std::string& name, const std::string& shown, Parents parents,
                       mode_t mode) {
  for (;;) {
    UniqueFd next(::openat(dir, name.c_str(), kDirectoryFlags));
    if (next) return next;
    if (errno == EINTR) continue;
    if (errno != ENOENT || parents == Parents::kMustExist) return failErrno("open " + shown);
    // Made or found to exist (EEXIST, when another process was faster), the directory is opened on
    // the next round, which also refuses a link or file of that name.
    if (::mkdirat(dir, name.c_str(), mode) == 0) {
      syncChangedDirectory(dir, path::dir(shown));
    } else if (errno != EEXIST) {
      return failErrno("mkdir " + shown);
    }
  }
}

}  // namespace

Result<EntryAt> locateEntry(int root, std::string_view relative, Parents parents, mode_t mode) {
  EntryAt out{TRY(duplicate(root, relative)), ".", std::string(relative)};
  if (relative.empty() || relative == ".") return out;
  std::string walked;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    // For "a/b/c" this enters "a", then "b", and returns "c" as the name.
    std::string name(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      out.name = std::move(name);
      return out;
    }
    walked.append(walked.empty() ? "" : "/").append(name);
    out.dir = TRY(enter(out.dir.get(), name, walked, parents, mode));
    start = slash + 1;
  }
}

Result<UniqueFd> openDirectoryAt(int root, std::string_view relative) {
  EntryAt at = TRY(locateEntry(root, relative));
  if (at.name == ".") return std::move(at.dir);
  return enter(at.dir.get(), at.name, at.shown, Parents::kMustExist, 0);
}

}  // namespace cofrix::vault
