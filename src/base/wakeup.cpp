/*
 * Wakes a thread in poll() by writing a byte to a pipe whose read end it watches. Both ends are
 * nonblocking: notify() relies on that to return when the pipe is full, and clear() to stop once
 * it is drained.
 */
#include "base/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cofrix {
namespace {

bool makeNonblockingCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

Result<Wakeup> Wakeup::create() {
  int fds[2];
  if (::pipe(fds) != 0) return failErrno("create a wake-up pipe");
  Wakeup w;
  // Both ends have an owner before their flags are set, so a failure there closes them.
  w.read_.reset(fds[0]);
  w.write_.reset(fds[1]);
  if (!makeNonblockingCloexec(fds[0]) || !makeNonblockingCloexec(fds[1]))
    return failErrno("set up a wake-up pipe");
  return w;
}

void Wakeup::notify() {
  if (!write_) return;
  const char one = 1;
  // A full pipe (EAGAIN) already holds a wake-up.
  while (::write(write_.get(), &one, 1) < 0 && errno == EINTR) {
  }
}

void Wakeup::clear() {
  char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace cofrix
