/*
 * Reads a whole plaintext file into SecretBytes together with the status of the descriptor it came
 * from. The path readers all end in readSourceFileAt, which checks the name, opens it and checks
 * again on the descriptor before readUpTo fetches the bytes. readMountedFile uses the same loop
 * for the vault's side. sameFileVersion later compares a kept status with a new one.
 */
#include "links/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.h"
#include "base/stat_time.h"
#include "base/unix_time.h"
#include "vault/storage.h"

namespace cofrix::links {
namespace {

Error notRegular(const std::string& path) { return Error(path + " is not a regular file"); }

// Reads until the end of the file or `limit` bytes, whichever comes first.
// The buffer starts at the size the file had and grows only if it grew.
Result<SecretBytes> readUpTo(int fd, size_t expected, size_t limit, const std::string& path) {
  // The spare byte lets an unchanged file end without growing the buffer: for 100 bytes it holds
  // 101, the first read may fill 100, and the next returns 0.
  SecretBytes out(std::min(expected + 1, limit));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got == limit) break;
      // A full buffer at least doubles, so 101 becomes 4096, but a limit of 1001 caps it there.
      out.resize(std::min(std::max<size_t>(2 * out.size(), 4096), limit));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<SourceFile> readSourceFile(const std::string& path, int64_t maxSize) {
  return readSourceFileAt(AT_FDCWD, path, path, maxSize);
}

Result<SourceFile> readOwnSourceFile(const std::string& path, int64_t maxSize) {
  SourceFile source = TRY(readSourceFile(path, maxSize));
  // The owner comes from the open descriptor, so it is the owner of the file whose bytes were
  // read.
  if (source.version.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  return source;
}

Result<SourceFile> readSourceFileAt(int dirFd, const std::string& name, const std::string& path,
                                    int64_t maxSize) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno("lstat " + path);
  if (!S_ISREG(st.st_mode)) return fail(notRegular(path));
  // Non-blocking, so a file swapped for a FIFO since the look cannot hang the open.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failErrno("open " + path);
  SourceFile source;
  // The name may have changed hands since fstatat, so the checks are repeated on what was opened.
  if (::fstat(fd.get(), &source.version) != 0) return failErrno("fstat " + path);
  if (!S_ISREG(source.version.st_mode)) return fail(notRegular(path));
  if (source.version.st_nlink > 1) return fail(path + " has multiple hard links");
  if (source.version.st_size > maxSize) return fail(vault::ErrFileTooLarge);

  // One byte more than allowed, to notice a file that grew since the look.
  const size_t limit = static_cast<size_t>(maxSize) + 1;
  auto bytes = readUpTo(fd.get(), static_cast<size_t>(source.version.st_size), limit, path);
  auto closed = fd.close();
  if (!bytes) return fail(bytes.error());
  source.bytes = std::move(*bytes);
  if (!closed) return failWrap("close " + path, closed.error());
  // With maxSize 1000 the limit is 1001: 1000 bytes pass, a 1001st means the file grew too large.
  if (source.bytes.size() == limit) return fail(vault::ErrFileTooLarge);
  return source;
}

Result<std::optional<SecretBytes>> readMountedFile(const std::string& mountPath, size_t limit) {
  UniqueFd fd = TRY_WRAP(openFile(mountPath, O_RDONLY), "read encrypted target");
  auto bytes = readUpTo(fd.get(), limit, limit + 1, mountPath);
  if (!bytes) return failWrap("read encrypted target", bytes.error());
  if (bytes->size() > limit) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(std::move(*bytes));
}

// The change time is not compared, since a rename alone can move it.
bool sameFileVersion(const struct stat& earlier, const struct stat& later) {
  return S_ISREG(later.st_mode) && earlier.st_dev == later.st_dev &&
         earlier.st_ino == later.st_ino && earlier.st_size == later.st_size &&
         earlier.st_mode == later.st_mode &&
         toNanos(modificationTime(earlier)) == toNanos(modificationTime(later));
}

}  // namespace cofrix::links
