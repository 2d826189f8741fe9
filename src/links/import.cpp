#include "links/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "base/stat_time.h"
#include "control/control_attributes.h"
#include "host/mount_table.h"
#include "host/paths.h"
#include "host/write_access.h"
#include "links/moved_link.h"
#include "links/protected_link.h"
#include "links/source_file.h"
#include "links/stale_staging.h"

namespace cofrix::links {
namespace {

// Tells the service about the link in place; until it knows, it would not
// keep the link in step.
using Registration = std::function<Result<void>()>;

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

// Gives the stored file the source's permissions and modification time.
Result<void> preserveAttributes(const std::string& mountPath, const struct stat& version) {
  if (::chmod(mountPath.c_str(), version.st_mode & 0777) != 0)
    return failWrap("preserve file mode", Error::fromErrno(errno, "chmod " + mountPath));
  const timespec times[2] = {modificationTime(version), modificationTime(version)};
  if (::utimensat(AT_FDCWD, mountPath.c_str(), times, 0) != 0)
    return failWrap("preserve modification time", Error::fromErrno(errno, "utimes " + mountPath));
  return {};
}

// Writes the plaintext to a new file at `mountPath`. Sets `created` once
// the file exists.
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
  return preserveAttributes(mountPath, source.version);
}

// Stores the source that was read and swaps it for the link; a stored file
// is removed again unless the link went in.
ImportResult storeAndLink(const std::string& source, const std::string& mountPath,
                          const SourceFile& read, const Registration& registered) {
  bool created = false;
  LinkOutcome linked;
  if (auto written = writeThroughMount(mountPath, read, created); !written) {
    linked.error = written.error();
  } else {
    linked = replaceRegularFileWithLink(source, mountPath, read.version, registered);
  }
  if (linked.error && created && !linked.installed) {
    if (::unlink(mountPath.c_str()) != 0 && errno != ENOENT)
      linked.error = Error::join({*linked.error, Error::wrap("remove encrypted target during rollback",
                                                             Error::fromErrno(errno, "unlink " + mountPath))});
  }
  return {mountPath, linked.installed, linked.installed, false, {}, linked.error};
}

// New contents for a file the vault holds, written over it through the
// mount; the plaintext goes only once the link is in its place.
ImportResult replaceStored(const std::string& source, const std::string& mountPath,
                           const SourceFile& read, const Registration& registered) {
  auto written = [&]() -> Result<void> {
    host::WriteAccess access =
        TRY_WRAP(host::WriteAccess::acquire(mountPath), "open encrypted target");
    // The contents they replace stay restorable for the retention period.
    TRY_WRAP(control::keepVersionAt(mountPath), "keep the earlier encrypted version");
    UniqueFd fd(::open(mountPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return failWrap("open encrypted target", Error::fromErrno(errno, "open " + mountPath));
    ssize_t n = ::write(fd.get(), read.bytes.data(), read.bytes.size());
    if (n < 0 || static_cast<size_t>(n) != read.bytes.size()) {
      Error e = n < 0 ? Error::fromErrno(errno, "write " + mountPath) : Error("short write to " + mountPath);
      return failWrap("write encrypted target", e);
    }
    TRY_WRAP(syncFile(fd.get()), "sync encrypted target");
    TRY_WRAP(fd.close(), "close encrypted target");
    TRY(preserveAttributes(mountPath, read.version));
    access.release();  // the new contents' mode is in place
    return {};
  }();
  if (!written) return {mountPath, false, false, false, {}, written.error()};
  LinkOutcome linked = replaceRegularFileWithLink(source, mountPath, read.version, registered);
  return {mountPath, true, linked.installed, true, {}, linked.error};
}

// A regular file at the source path while the vault already holds the
// file: what an import cut short (killed between storing the contents and
// swapping in the link) leaves behind. When the vault holds the source's
// bytes, or only the start of them, finishing the import loses nothing.
// At a recorded protected path it is a program's save over the link, whose
// contents replace the stored ones; anything else is refused as something
// that is not the protected link.
ImportResult resumeImport(const std::string& source, const std::string& mountPath,
                          int64_t maxFileSize, bool recorded, const Registration& registered) {
  const Error notOurs(source + " already exists and is not the cofrix protected link");
  auto read = readOwnSourceFile(source, maxFileSize);
  if (!read) return {mountPath, false, false, false, {}, read.error()};
  auto stored = readMountedFile(mountPath, read->bytes.size());
  if (!stored) return {mountPath, false, false, false, {}, stored.error()};
  if (!*stored || !std::equal((*stored)->begin(), (*stored)->end(), read->bytes.begin())) {
    if (recorded) return replaceStored(source, mountPath, *read, registered);
    return {mountPath, false, false, false, {}, notOurs};
  }
  if ((*stored)->size() < read->bytes.size()) {
    if (::unlink(mountPath.c_str()) != 0)
      return {mountPath, false, false, false, {},
              Error::wrap("remove incomplete encrypted target", Error::fromErrno(errno, "unlink " + mountPath))};
    return storeAndLink(source, mountPath, *read, registered);
  }
  if (auto kept = preserveAttributes(mountPath, read->version); !kept)
    return {mountPath, false, false, false, {}, kept.error()};
  LinkOutcome linked = replaceRegularFileWithLink(source, mountPath, read->version, registered);
  return {mountPath, false, linked.installed, false, {}, linked.error};
}

// Removes the link this call made, if it still stands.
Result<void> removeCreatedLink(const std::string& source, const std::string& mountPath) {
  auto found = host::inspectProtectedLink(source);
  if (!found) return failWrap("remove protected link", found.error());
  if (!found->isLink || found->target != path::clean(mountPath)) return {};
  if (::unlink(source.c_str()) != 0 && errno != ENOENT)
    return failWrap("remove protected link", Error::fromErrno(errno, "unlink " + source));
  return syncDirectory(path::dir(source));
}

ImportResult linkExisting(const std::string& source, const std::string& mountPath, bool recorded,
                          const Registration& registered) {
  auto created = ensureProtectedLink(source, mountPath);
  if (!created) return {mountPath, false, false, false, {}, created.error()};
  auto known = registered();
  if (known) return {mountPath, false, *created, false, {}, std::nullopt};
  // A recorded link stays: its going would look to the service like the
  // user deleting the file.
  if (!*created || recorded) return {mountPath, false, *created, false, {}, known.error()};
  if (auto removed = removeCreatedLink(source, mountPath); !removed)
    return {mountPath, false, true, false, {}, Error::join({known.error(), removed.error()})};
  return {mountPath, false, false, false, {}, known.error()};
}

ImportResult importFile(const std::string& source, const std::string& mountPath,
                        int64_t maxFileSize, bool recorded, const Registration& registered) {
  struct stat target;
  if (::lstat(mountPath.c_str(), &target) == 0) {
    if (!S_ISREG(target.st_mode))
      return {mountPath, false, false, false, {},
              Error("protected target " + mountPath + " is not a regular file")};
    struct stat host;
    if (::lstat(source.c_str(), &host) == 0 && S_ISREG(host.st_mode))
      return resumeImport(source, mountPath, maxFileSize, recorded, registered);
    return linkExisting(source, mountPath, recorded, registered);
  }
  if (errno != ENOENT)
    return {mountPath, false, false, false, {},
            Error::wrap("check encrypted target", Error::fromErrno(errno, "lstat " + mountPath))};

  // The plaintext is wiped when `read` goes, on every way out.
  auto read = readSourceFile(source, maxFileSize);
  if (!read) return {mountPath, false, false, false, {}, read.error()};
  return storeAndLink(source, mountPath, *read, registered);
}

Result<void> registerLink(const std::string& mountPath) {
  if (auto marked = control::markProtectedLink(mountPath); !marked) {
    return fail(Error::wrapAround(
        "protected link is installed but could not be registered with the cofrix service: ",
        marked.error(), "\nrestart cofrix with:\n  cofrix reload\nthen retry the command"));
  }
  return {};
}

}  // namespace

LinkOutcome replaceRegularFileWithLink(const std::string& source, const std::string& mountPath,
                                       const struct stat& version,
                                       const std::function<Result<void>()>& whileDisplaced) {
  if (auto r = recheck(source, version, "recheck source before replacement"); !r)
    return {false, r.error()};
  if (auto r = recheck(source, version, "recheck source before installing link"); !r)
    return {false, r.error()};
  return exchangePathWithSymlink(source, mountPath, [&](const std::string& displaced) -> Result<void> {
    struct stat st;
    if (::lstat(displaced.c_str(), &st) != 0)
      return failWrap("inspect displaced source file", Error::fromErrno(errno, "lstat " + displaced));
    if (!sameFileVersion(version, st)) return fail(changedWhileEncrypting(source));
    if (whileDisplaced) return whileDisplaced();
    return {};
  });
}

ImportResult importThroughMount(const std::string& source, const std::string& mountPoint,
                                int64_t maxFileSize, bool recorded) {
  auto failed = [](std::string mountPath, Error e) {
    return ImportResult{std::move(mountPath), false, false, false, {}, std::move(e)};
  };
  if (maxFileSize < 1) return failed("", Error("maximum file size must be greater than zero"));
  auto mount = path::absolute(mountPoint);
  if (!mount) return failed("", mount.error());
  auto state = host::mountStatus(*mount);
  if (!state) return failed("", Error::wrap("inspect cofrix mount", state.error()));
  if (!state->mounted || !state->ours) return failed("", Error("target is not a mounted cofrix filesystem"));
  auto abs = path::absolute(source);
  if (!abs) return failed("", abs.error());
  auto mountPath = host::mountedPath(*mount, *abs);
  if (!mountPath) return failed("", mountPath.error());
  if (host::pathWithin(*mount, *abs))
    return failed(*mountPath, Error("cannot import a file from inside the cofrix mount"));

  // Registered while the plaintext can still be put back, so that a refusal
  // leaves the file as it was.
  const Registration registered = [&] { return registerLink(*mountPath); };
  std::optional<ImportResult> moved = adoptMovedLink(*abs, *mount, *mountPath);
  ImportResult result =
      moved ? std::move(*moved) : importFile(*abs, *mountPath, maxFileSize, recorded, registered);
  if (result.error) return result;
  removeStaleStaging(*abs, *mountPath, maxFileSize);
  if (moved) {
    if (auto known = registered(); !known) result.error = known.error();
  }
  return result;
}

}  // namespace cofrix::links
