#include "links/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "host/mount_table.h"
#include "host/paths.h"
#include "links/protected_link.h"
#include "links/source_file.h"

namespace cofrix::links {
namespace {

Error changedWhileEncrypting(const std::string& source) {
  return Error(source + " changed while it was being encrypted");
}

Result<void> recheck(const std::string& source, const struct stat& version,
                     std::string_view what) {
  struct stat now;
  if (::lstat(source.c_str(), &now) != 0)
    return failWrap(std::string(what), Error::fromErrno(errno, "lstat " + source));
  if (!sameFileVersion(version, now)) return fail(changedWhileEncrypting(source));
  return {};
}

// Writes the plaintext to a new file at `mountPath` and gives it the
// source's mode and modification time. Sets `created` once the file exists.
Result<void> writeThroughMount(const std::string& mountPath, const SourceFile& source,
                               bool& created) {
  TRY_WRAP(makeDirectories(path::dir(mountPath), 0700), "create encrypted path");
  const mode_t mode = source.version.st_mode & 0777;
  UniqueFd fd(::open(mountPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return failWrap("create encrypted target", Error::fromErrno(errno, "open " + mountPath));
  created = true;
  // One write: the mount keeps the whole plaintext until it is stored anyway.
  ssize_t n = ::write(fd.get(), source.bytes.data(), source.bytes.size());
  if (n < 0 || static_cast<size_t>(n) != source.bytes.size()) {
    Error e = n < 0 ? Error::fromErrno(errno, "write " + mountPath) : Error("short write to " + mountPath);
    return failWrap("write encrypted target", e);
  }
  TRY_WRAP(syncFile(fd.get()), "sync encrypted target");
  TRY_WRAP(fd.close(), "close encrypted target");
  if (::chmod(mountPath.c_str(), mode) != 0)
    return failWrap("preserve file mode", Error::fromErrno(errno, "chmod " + mountPath));
  const timespec times[2] = {source.version.st_mtim, source.version.st_mtim};
  if (::utimensat(AT_FDCWD, mountPath.c_str(), times, 0) != 0)
    return failWrap("preserve modification time", Error::fromErrno(errno, "utimes " + mountPath));
  return {};
}

ImportResult linkExisting(const std::string& source, const std::string& mountPath) {
  auto created = ensureProtectedLink(source, mountPath);
  if (!created) return {mountPath, false, false, created.error()};
  return {mountPath, false, *created, std::nullopt};
}

ImportResult importFile(const std::string& source, const std::string& mountPath,
                        int64_t maxFileSize) {
  struct stat target;
  if (::lstat(mountPath.c_str(), &target) == 0) {
    if (S_ISREG(target.st_mode)) return linkExisting(source, mountPath);
    return {mountPath, false, false, Error("protected target " + mountPath + " is not a regular file")};
  }
  if (errno != ENOENT)
    return {mountPath, false, false,
            Error::wrap("check encrypted target", Error::fromErrno(errno, "lstat " + mountPath))};

  auto read = readSourceFile(source, maxFileSize);
  if (!read) return {mountPath, false, false, read.error()};
  // The plaintext is wiped when `read` goes, on every way out.
  bool created = false;
  LinkOutcome linked;
  if (auto written = writeThroughMount(mountPath, *read, created); !written) {
    linked.error = written.error();
  } else {
    linked = replaceRegularFileWithLink(source, mountPath, read->version);
  }
  if (linked.error && created && !linked.installed) {
    if (::unlink(mountPath.c_str()) != 0 && errno != ENOENT)
      linked.error = Error::join({*linked.error, Error::wrap("remove encrypted target during rollback",
                                                             Error::fromErrno(errno, "unlink " + mountPath))});
  }
  return {mountPath, linked.installed, linked.installed, linked.error};
}

}  // namespace

LinkOutcome replaceRegularFileWithLink(const std::string& source, const std::string& mountPath,
                                       const struct stat& version) {
  if (auto r = recheck(source, version, "recheck source before replacement"); !r)
    return {false, r.error()};
  if (auto r = recheck(source, version, "recheck source before installing link"); !r)
    return {false, r.error()};
  return exchangePathWithSymlink(source, mountPath, [&](const std::string& displaced) -> Result<void> {
    struct stat st;
    if (::lstat(displaced.c_str(), &st) != 0)
      return failWrap("inspect displaced source file", Error::fromErrno(errno, "lstat " + displaced));
    if (!sameFileVersion(version, st)) return fail(changedWhileEncrypting(source));
    return {};
  });
}

ImportResult importThroughMount(const std::string& source, const std::string& mountPoint,
                                int64_t maxFileSize) {
  if (maxFileSize < 1) return {"", false, false, Error("maximum file size must be greater than zero")};
  auto mount = path::absolute(mountPoint);
  if (!mount) return {"", false, false, mount.error()};
  auto state = host::mountStatus(*mount);
  if (!state) return {"", false, false, Error::wrap("inspect cofrix mount", state.error())};
  if (!state->mounted || !state->ours)
    return {"", false, false, Error("target is not a mounted cofrix filesystem")};
  auto abs = path::absolute(source);
  if (!abs) return {"", false, false, abs.error()};
  auto mountPath = host::mountedPath(*mount, *abs);
  if (!mountPath) return {"", false, false, mountPath.error()};
  if (host::pathWithin(*mount, *abs))
    return {*mountPath, false, false, Error("cannot import a file from inside the cofrix mount")};

  ImportResult result = importFile(*abs, *mountPath, maxFileSize);
  if (result.error) return result;
  if (auto marked = markProtectedLink(*mountPath); !marked) {
    result.error = Error::wrapAround(
        "protected link is installed but could not be registered with the cofrix service: ",
        marked.error(), "\nrestart cofrix with:\n  cofrix reload\nthen retry the command");
  }
  return result;
}

}  // namespace cofrix::links
