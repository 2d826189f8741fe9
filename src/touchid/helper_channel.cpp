/*
 * Makes, checks and drains the socket pair that carries one helper's answer. The service creates
 * the pair and reads its own end; the helper asks the kernel who is at the other end and goes on
 * only if that is its parent, running as the same user.
 */
#include "touchid/helper_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cofrix::touchid {
namespace {

constexpr char kNoChannel[] = "the Touch ID helper runs only for the cofrix service";

// The process that made the socket pair, and its user.
Result<std::pair<pid_t, uid_t>> peerOf(int fd) {
#ifdef __APPLE__
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0) return failErrno(kNoChannel);
  xucred cred{};
  length = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &length) != 0) return failErrno(kNoChannel);
  return std::pair{pid, cred.cr_uid};
#else
  ucred cred{};
  socklen_t length = sizeof cred;
  // On Linux the kernel records these credentials when the pair is made, so they still name the
  // maker after the helper has inherited its end.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return failErrno(kNoChannel);
  return std::pair{cred.pid, cred.uid};
#endif
}

}  // namespace

Result<HelperChannel> HelperChannel::create() {
  int fds[2];
#ifdef SOCK_CLOEXEC
  // Close-on-exec is set in the same call, so a program started from another thread at that moment
  // inherits neither end. A stray copy of the helper's end would keep readHelperAnswer from seeing
  // the end of the stream.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return failErrno("create the Touch ID helper channel");
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return failErrno("create the Touch ID helper channel");
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  return HelperChannel{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> checkHelperChannel(int fd, pid_t parent) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return fail(kNoChannel);
  auto [pid, uid] = TRY(peerOf(fd));
  if (pid != parent || uid != ::getuid()) return fail(kNoChannel);
  return {};
}

Result<SecretBytes> readHelperAnswer(int fd, size_t limit) {
  // The extra byte tells a full answer from one that is too long: with a limit of 1024, 1024 bytes
  // pass and a 1025th fails.
  SecretBytes answer(limit + 1);
  size_t filled = 0;
  while (filled < answer.size()) {
    const ssize_t n = ::read(fd, answer.data() + filled, answer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read the Touch ID helper's answer");
    // Zero means that no process holds the other end open any more; an answer without a single
    // byte is returned as an empty success, which the caller has to check.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > limit) return fail("the Touch ID helper's answer is too long");
  answer.resize(filled);
  return answer;
}

}  // namespace cofrix::touchid
