/*
 * Wraps the file calls needed to write files durably: opening, syncing, making directories, and
 * replacing a file through a temporary one. writeFileAtomic shows the whole path: make the parent
 * directories, create a TemporaryFile beside the target, write through its descriptor, then call
 * replace(). replace() and replaceAt() sync and close before the rename and sync the directory
 * after it; pending_ tells the destructor whether a temporary name is left to remove.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>

#include "base/io.h"
#include "base/logger.h"
#include "base/path.h"

namespace cofrix {

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno("open " + path);
  return UniqueFd(fd);
}

Result<void> syncFile(int fd) {
#ifdef __APPLE__
  // On macOS a plain fsync may leave data in the drive's own cache, which F_FULLFSYNC flushes too.
  // Where that is unsupported (ENOTSUP), the fsync loop below takes over.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != ENOTSUP) return failErrno("sync");
    break;
  }
#endif
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return failErrno("sync");
  }
}

Result<void> syncDirectory(const std::string& dir) {
  UniqueFd fd = TRY(openFile(dir, O_RDONLY | O_DIRECTORY));
  auto synced = syncFile(fd.get());
  if (!synced && synced.error().errnum() != EINVAL) return synced;
  return {};
}

void syncChangedDirectory(int dir, std::string_view shown) {
  auto synced = syncFile(dir);
  if (synced || synced.error().errnum() == EINVAL) return;
  Logger(std::cerr).log("sync " + std::string(shown) + " after changing it: " +
                        synced.error().message());
}

void syncChangedDirectory(const std::string& dir) {
  auto fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    Logger(std::cerr).log("sync " + dir + " after changing it: " + fd.error().message());
    return;
  }
  syncChangedDirectory(fd->get(), dir);
}

namespace {

Result<std::string> randomDecimal() {
  uint32_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
    return fail("read random bytes");
  return std::to_string(n);
}

}  // namespace

Result<void> makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir " + dir));
  }
  std::string parent = path::dir(dir);
  // Parents come first; the recursion ends at a path that exists or is its own parent.
  if (parent != dir) TRY(makeDirectories(parent, mode));
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return failErrno("mkdir " + dir);
  return {};
}

Result<std::string> makeUniqueDirectory(const std::string& parent, std::string_view prefix,
                                        mode_t mode) {
  for (;;) {
    std::string name = path::join(parent, std::string(prefix) + TRY(randomDecimal()));
    if (::mkdir(name.c_str(), mode) == 0) {
      // The creation mask must not decide the mode.
      if (::chmod(name.c_str(), mode) != 0) {
        auto failed = failErrno("chmod " + name);
        ::rmdir(name.c_str());
        return failed;
      }
      return name;
    }
    // Only a taken name leads to another try, with a new number.
    if (errno != EEXIST) return failErrno("mkdir " + name);
  }
}

Result<TemporaryFile> TemporaryFile::create(const std::string& dir, std::string_view prefix,
                                            mode_t mode, std::string_view suffix) {
  for (;;) {
    std::string name =
        path::join(dir, std::string(prefix) + TRY(randomDecimal()) + std::string(suffix));
    // O_EXCL makes the open fail on an existing name, so the file is newly made. It starts as 0600
    // and gets `mode` once the descriptor is held.
    auto fd = openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      if (fd.error().errnum() == EEXIST) continue;
      return fail(fd.error());
    }
    // From here on tmp owns the file, so the early return after a failed fchmod removes it through
    // the destructor.
    TemporaryFile tmp(std::move(*fd), std::move(name), dir);
    // The creation mask must not decide the final mode.
    if (::fchmod(tmp.fd(), mode) != 0) return failErrno("chmod " + tmp.path_);
    return tmp;
  }
}

Result<TemporaryFile> TemporaryFile::createAt(int dir, std::string_view shownDir,
                                              std::string_view prefix, mode_t mode) {
  UniqueFd dirFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dirFd) return failErrno("open " + std::string(shownDir));
  for (;;) {
    std::string name = std::string(prefix) + TRY(randomDecimal());
    const std::string shown = path::join(std::string(shownDir), name);
    // Opened relative to the kept descriptor, so the file lands in that directory even if the
    // directory's path is renamed meanwhile.
    UniqueFd fd(::openat(dirFd.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST || errno == EINTR) continue;
      return failErrno("open " + shown);
    }
    TemporaryFile tmp(std::move(fd), shown, std::string(shownDir));
    tmp.dirFd_ = std::move(dirFd);
    tmp.name_ = std::move(name);
    // The creation mask must not decide the final mode.
    if (::fchmod(tmp.fd(), mode) != 0) return failErrno("chmod " + tmp.path_);
    return tmp;
  }
}

TemporaryFile::~TemporaryFile() {
  // Moved-from and replaced files have pending_ false, so at most one object removes the name.
  if (!pending_) return;
  fd_.reset();
  if (dirFd_) ::unlinkat(dirFd_.get(), name_.c_str(), 0);
  else ::unlink(path_.c_str());
}

Result<void> TemporaryFile::replaceAt(const std::string& name) {
  // The data must reach storage before the new name does; otherwise a crash after the rename could
  // leave the target with missing contents.
  TRY_WRAP(syncFile(fd_.get()), "sync " + path_);
  TRY_WRAP(fd_.close(), "close " + path_);
  if (::renameat(dirFd_.get(), name_.c_str(), dirFd_.get(), name.c_str()) != 0)
    return failErrno("rename " + path_ + " " + path::join(dir_, name));
  pending_ = false;
  syncChangedDirectory(dirFd_.get(), dir_);
  return {};
}

Result<void> TemporaryFile::replace(const std::string& target) {
  TRY_WRAP(syncFile(fd_.get()), "sync " + path_);
  // Closed before the rename so that an error reported by close still stops the replacement.
  TRY_WRAP(fd_.close(), "close " + path_);
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return failErrno("rename " + path_ + " " + target);
  // The temporary name is gone now, and the destructor must not unlink a file that someone else
  // may since have created under it.
  pending_ = false;
  syncChangedDirectory(dir_);
  return {};
}

Result<void> writeFileAtomic(const std::string& target, std::span<const uint8_t> data, mode_t mode) {
  const std::string dir = path::dir(target);
  TRY(makeDirectories(dir, 0700));
  // Made in the target's own directory because rename does not work across file systems.
  TemporaryFile tmp = TRY(TemporaryFile::create(dir, kAtomicTempPrefix, mode));
  FdSink sink(tmp.fd());
  TRY_WRAP(sink.write(data), "write " + tmp.path());
  return tmp.replace(target);
}

}  // namespace cofrix
