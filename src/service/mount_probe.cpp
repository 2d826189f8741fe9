#include "service/mount_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __APPLE__
#include <dirent.h>
#else
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

namespace cofrix::service {
namespace {

// What the child reports: the failing step (0 for none) and its errno.
struct Outcome {
  int step = 0;  // 1 open, 2 read, 3 not on the expected device
  int err = 0;
};

constexpr int kOtherDevice = 3;

// Whether the opened directory is on `device` (always, when none is asked).
bool onDevice(int fd, const std::optional<dev_t>& device) {
  if (!device) return true;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == *device;
}

#ifdef __APPLE__
// macOS offers no raw directory read; its readdir is safe enough in a
// child that does nothing else before it exits.
Outcome listRaw(const char* dir, const std::optional<dev_t>& device) {
  DIR* d = ::opendir(dir);
  if (!d) return {1, errno};
  if (!onDevice(::dirfd(d), device)) {
    ::closedir(d);
    return {kOtherDevice, 0};
  }
  errno = 0;
  while (::readdir(d)) {
  }
  Outcome o = errno != 0 ? Outcome{2, errno} : Outcome{};
  ::closedir(d);
  return o;
}
#else
// Only system calls: the caller may have threads, and this runs after fork.
Outcome listRaw(const char* dir, const std::optional<dev_t>& device) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {1, errno};
  if (!onDevice(fd, device)) {
    ::close(fd);
    return {kOtherDevice, 0};
  }
  std::array<char, 4096> buf;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Outcome o{2, errno};
      ::close(fd);
      return o;
    }
  }
  ::close(fd);
  return {};
}
#endif

// Kills and reaps the child however the wait ends.
struct ProbeChild {
  pid_t pid;
  ~ProbeChild() {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

int millisecondsLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Result<void> listWithin(const std::string& dir, Duration limit, std::optional<dev_t> device) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const char* path = dir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) return failErrno("fork");
  if (pid == 0) {
    Outcome o = listRaw(path, device);
    ssize_t written = ::write(writeEnd.get(), &o, sizeof o);
    ::_exit(written == static_cast<ssize_t>(sizeof o) ? 0 : 1);
  }
  ProbeChild child{pid};
  writeEnd.reset();

  auto until = std::chrono::steady_clock::now() + limit;
  Outcome o;
  for (;;) {
    pollfd p{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, millisecondsLeft(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failErrno("poll");
    if (ready == 0)
      return fail("list " + dir + ": no answer within " + formatDuration(limit));
    ssize_t n = ::read(readEnd.get(), &o, sizeof o);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof o)) return fail("list " + dir + ": the probe failed");
    break;
  }
  if (o.step == 1) return fail(Error::fromErrno(o.err, "open " + dir));
  if (o.step == 2) return fail(Error::fromErrno(o.err, "readdirent " + dir));
  if (o.step == kOtherDevice) return failWrap("list " + dir, ErrNotTheMount);
  return {};
}

}  // namespace cofrix::service
