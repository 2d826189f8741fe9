#include "base/fileio.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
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

Result<void> makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir " + dir));
  }
  std::string parent = path::dir(dir);
  if (parent != dir) TRY(makeDirectories(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return failErrno("mkdir " + dir);
  return {};
}

namespace {

Result<std::pair<UniqueFd, std::string>> createTemporary(const std::string& dir) {
  for (;;) {
    uint32_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
      return fail("read random bytes");
    std::string name = path::join(dir, ".cofrix-config-" + std::to_string(n));
    auto fd = openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) return std::pair{std::move(*fd), name};
    if (fd.error().errnum() != EEXIST) return fail(fd.error());
  }
}

Result<void> fillAndReplace(UniqueFd& fd, const std::string& tmp, const std::string& target,
                            std::span<const uint8_t> data, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return failErrno("chmod " + tmp);
  FdSink sink(fd.get());
  TRY_WRAP(sink.write(data), "write " + tmp);
  TRY_WRAP(syncFile(fd.get()), "sync " + tmp);
  TRY_WRAP(fd.close(), "close " + tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failErrno("rename " + tmp + " " + target);
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::string& target, std::span<const uint8_t> data, mode_t mode) {
  const std::string dir = path::dir(target);
  TRY(makeDirectories(dir, 0700));
  auto [fd, tmp] = TRY(createTemporary(dir));
  if (auto r = fillAndReplace(fd, tmp, target, data, mode); !r) {
    fd.reset();
    ::unlink(tmp.c_str());
    return r;
  }
  return syncDirectory(dir);
}

}  // namespace cofrix
