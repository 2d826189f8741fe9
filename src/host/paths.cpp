/*
 * Resolves symbolic links in host paths, and reports what a single entry is without following it.
 * Resolution rests on resolveLinks, which walks one component at a time and needs each to exist;
 * resolvePath wraps it for paths whose tail is missing, and the containment check builds on that.
 * Inspection rests on inspectAt, which reads an entry relative to a directory descriptor.
 * LinkInspector keeps the last directory's descriptor, path, identity and error between calls, so
 * neighbouring paths share one open.
 */
#include "host/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>

#include "base/path.h"
#include "host/path_handle.h"

namespace cofrix::host {
namespace {

// Bounds resolveLinks, which a cycle of links would otherwise keep going forever.
constexpr int kMaxLinks = 255;

// readlinkat(2) into a string; errno tells why not.
std::optional<std::string> readLinkAt(int dirfd, const char* p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, p, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlinkat cuts a long target short without an error, so a full buffer proves nothing: a
    // target of 256 bytes fills the first buffer and is read again into 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> readLink(const std::string& p) {
  auto target = readLinkAt(AT_FDCWD, p.c_str());
  if (!target) return failErrno("readlink " + p);
  return std::move(*target);
}

// One call tells all three: EINVAL is an entry that is not a link.
Result<LinkInspection> inspectAt(int dirfd, const char* name, const std::string& shown,
                                 std::string_view dir) {
  auto target = readLinkAt(dirfd, name);
  if (!target) {
    if (errno == ENOENT) return LinkInspection{};
    if (errno == EINVAL) return LinkInspection{true, false, {}};
    return failErrno("readlink " + shown);
  }
  if (!path::isAbsolute(*target)) return LinkInspection{true, true, path::join(dir, *target)};
  return LinkInspection{true, true, path::clean(*target)};
}

std::deque<std::string> components(std::string_view p) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // Empty pieces are dropped, so "/a//b/" gives "a" and "b".
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Walks an absolute path from "/", replacing each symbolic link by its target.
Result<std::string> resolveLinks(std::string_view absolutePath) {
  std::deque<std::string> rest = components(absolutePath);
  std::string done = "/";
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // `done` holds no links at this point, so its lexical parent is also its real one.
      done = path::dir(done);
      continue;
    }
    std::string next = path::join(done, part);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return failErrno("lstat " + next);
    if (!S_ISLNK(st.st_mode)) {
      // ENOTDIR rather than ENOENT, so that resolvePath fails here instead of treating the
      // remainder as not yet created.
      if (!S_ISDIR(st.st_mode) && !rest.empty()) return fail(Error::fromErrno(ENOTDIR, "lstat " + next));
      done = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return fail("too many links in " + std::string(absolutePath));
    std::string target = TRY(readLink(next));
    auto more = components(target);
    // The target's components go before what is left. With `done` at "/a", a link to "../b"
    // followed by "c" leaves "..", "b", "c" and ends at "/b/c"; an absolute target starts over
    // from "/".
    rest.insert(rest.begin(), more.begin(), more.end());
    if (path::isAbsolute(target)) done = "/";
  }
  return path::clean(done);
}

}  // namespace

Result<std::string> mountedPath(std::string_view mountPoint, std::string_view hostPath) {
  std::string abs = TRY(path::absolute(hostPath));
  // The leading slash is dropped so that the host path joins below the mount point as a relative
  // one.
  return path::join(mountPoint, std::string_view(abs).substr(1));
}

Result<std::string> resolvePath(std::string_view p) {
  const std::string start = TRY(path::absolute(p));
  std::string current = start;
  std::vector<std::string> missing;  // innermost last
  for (;;) {
    auto resolved = resolveLinks(current);
    if (resolved) {
      std::string out = *resolved;
      // Names were collected from the end of the path upwards, hence the reverse order: for
      // "/a/b/c" with just "/a" present, `missing` holds "c", "b", and "b" is joined first.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = path::join(out, *it);
      return path::clean(out);
    }
    if (resolved.error().errnum() != ENOENT) return fail(resolved.error());
    std::string parent = path::dir(current);
    if (parent == current) return start;
    missing.push_back(path::base(current));
    current = parent;
  }
}

bool pathWithin(std::string_view parent, std::string_view child) {
  std::string p = path::clean(parent), c = path::clean(child);
  if (p == c) return true;
  // The root already ends in the separator that the test below looks for after the parent's
  // length.
  if (p == "/") return c.starts_with('/');
  // The slash test keeps siblings apart: "/a/bc" starts with "/a/b" but has "c" at index 4, so it
  // is not within it.
  return c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/';
}

Result<void> validateVaultAndMountPoint(std::string_view vault, std::string_view mountPoint) {
  std::string v = TRY_WRAP(resolvePath(vault), "resolve vault path");
  std::string parent = TRY_WRAP(resolvePath(path::dir(mountPoint)), "resolve mount point");
  std::string m = path::join(parent, path::base(mountPoint));
  // Both directions are needed, since either one could be the outer directory; equal paths are
  // refused as well.
  if (pathWithin(m, v) || pathWithin(v, m)) return fail("vault and mount point must not contain each other");
  return {};
}

Result<LinkInspection> inspectProtectedLink(std::string_view p) {
  const std::string at(p);
  return inspectAt(AT_FDCWD, at.c_str(), at, path::dir(at));
}

Result<LinkInspection> inspectProtectedLinkAt(int dirFd, const std::string& name,
                                              const std::string& shown, std::string_view dir) {
  return inspectAt(dirFd, name.c_str(), shown, dir);
}

int LinkInspector::enter(const std::string& dir) {
  // A failed open is remembered like a successful one, so further paths in the same directory do
  // not try again. On a new inspector neither is set, and the open goes ahead.
  if (dir == dir_ && (dirFd_ || dirErrno_ != 0)) return dirErrno_;
  dir_ = dir;
  dirErrno_ = 0;
  dirFd_ = openPathHandle(dir);
  struct stat st;
  if (!dirFd_ || ::fstat(dirFd_.get(), &st) != 0) {
    // errno is saved before reset(), whose close could overwrite it.
    dirErrno_ = errno;
    dirFd_.reset();
    return dirErrno_;
  }
  dirId_ = {st.st_dev, st.st_ino};
  return 0;
}

Result<LinkInspection> LinkInspector::inspect(std::string_view p) {
  const std::string at(p);
  // A directory that cannot be opened is looked at the long way, which
  // gives the same answer and error as for one path alone.
  if (enter(path::dir(at)) != 0) return inspectProtectedLink(at);
  return inspectAt(dirFd_.get(), path::base(at).c_str(), at, dir_);
}

Result<LinkPlace> LinkInspector::inspectPlace(std::string_view p) {
  const std::string at(p);
  if (int err = enter(path::dir(at)); err != 0) {
    // No directory at the parent path is an answer, not an error: `directory` stays empty. Other
    // failures, such as EACCES, leave the question open and are returned.
    if (err == ENOENT || err == ENOTDIR) return LinkPlace{};
    return fail(Error::fromErrno(err, "open " + dir_));
  }
  // The identity was taken from the same descriptor the entry is read through, so the two belong
  // together even if the path is renamed in between.
  LinkPlace place{dirId_, TRY(inspectAt(dirFd_.get(), path::base(at).c_str(), at, dir_))};
  return place;
}

Result<bool> reachedWithoutLinks(std::string_view dir) {
  const std::string clean = path::clean(TRY(path::absolute(dir)));
  // The comparison is textual, so the input is cleaned first; otherwise a doubled slash would look
  // like a link. A directory that does not exist gives an error, not false.
  return TRY(resolveLinks(clean)) == clean;
}

}  // namespace cofrix::host
