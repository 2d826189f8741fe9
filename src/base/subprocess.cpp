/*
 * Runs child processes through posix_spawn, with their streams discarded, inherited, piped to the
 * caller or collected in memory. start prepares pipes and spawn actions, launches the child and
 * links its kill to the context; wait then collects output, waits for the end, reaps and builds
 * the status. The pid and its reaped flag sit in a mutex-guarded state shared with the cancel
 * callback, so a kill and the reaping cannot cross. Destroying a Subprocess that was neither
 * waited for nor released kills and reaps the child.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "base/io.h"
#include "base/unique_fd.h"

extern char** environ;

namespace cofrix {
namespace {

// Where a child finds SubprocessOptions::channel.
constexpr int kChannelFd = 3;

using Input = SubprocessOptions::Input;
using Output = SubprocessOptions::Output;

// Shared with the token's cancel callback, which may outlive the Subprocess
// and run on any thread. The pid is signalled only while it is not reaped,
// so a recycled pid is never hit.
struct ChildState {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  // Lets wait tell a kill by the token from one by the caller or from outside.
  bool killedByToken = false;

  void kill(bool byToken) {
    // reap holds the same mutex across waitpid and the setting of reaped, so the pid cannot be
    // freed between the test below and the signal.
    std::lock_guard lock(mu);
    // Never pid -1 or 0: those would signal whole groups of processes.
    if (reaped || pid <= 0) return;
    ::kill(pid, SIGKILL);
    if (byToken) killedByToken = true;
  }
};

bool collects(Output o) { return o == Output::Collect || o == Output::CollectSecret; }
bool pipes(Output o) { return o == Output::Pipe || collects(o); }

Result<void> makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
#ifdef __linux__
  // Setting close-on-exec at creation leaves no moment in which a child spawned by another thread
  // could inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe");
#else
  // No pipe2 here; the spawn closes everything not handed over instead.
  if (::pipe(fds) != 0) return failErrno("pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

// Frees the spawn descriptions on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Where the child's standard stream `target` comes from.
int bindOutput(SpawnSetup& s, Output mode, int target, const UniqueFd& childEnd) {
  switch (mode) {
    case Output::Discard:
      return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
    case Output::Inherit:
#ifdef __APPLE__
      // The macOS spawn flag set in start closes every descriptor not named in an action, so even
      // an inherited stream must be listed.
      return posix_spawn_file_actions_addinherit_np(&s.actions, target);
#else
      return 0;
#endif
    default:
      // The duplicate does not carry close-on-exec, so the target stays open in the child while
      // the original end closes.
      return posix_spawn_file_actions_adddup2(&s.actions, childEnd.get(), target);
  }
}

int openPidFd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A failed call gives -1, which sends collect to its polling fallback.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

struct Subprocess::Impl {
  std::shared_ptr<ChildState> child = std::make_shared<ChildState>();
  CancelRegistration cancelLink;
  Output outMode = Output::Collect, errMode = Output::Collect;
  size_t maxCollected = 0;
  UniqueFd input, output, error;
  std::optional<ExitStatus> finished;

  ~Impl() {
    // The token is unlinked first; then a child still unfinished is killed and reaped, so that no
    // zombie remains.
    cancelLink.release();
    if (!finished && child->pid > 0) {
      child->kill(false);
      reap();
    }
  }

  // Blocks until the child has ended, without reaping it.
  void awaitExit() {
    siginfo_t info;
    // WNOWAIT leaves the child unreaped and no lock is held here, so kill still works during a
    // long wait.
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }

  bool hasExited() {
    // With WNOHANG the call also succeeds while the child runs; si_pid then stays zero. A failure
    // other than an interruption counts as exited, so that collect cannot loop forever.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
      return errno != EINTR;
    return info.si_pid != 0;
  }

  int reap() {
    // wait calls this after awaitExit, so the lock is held only briefly there; the destructor
    // calls it right after SIGKILL.
    std::lock_guard lock(child->mu);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->reaped = true;
    return status;
  }

  // One non-blocking read; false once the stream has nothing more to give.
  bool readSome(UniqueFd& fd, Output mode, ExitStatus& st, bool isError) {
    char buf[16384];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read reports true so that drain tries again.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      // EAGAIN keeps the descriptor for the next poll. End of stream or another error closes it,
      // which takes it out of the poll set.
      if (n < 0 && errno == EAGAIN) return false;
      fd.reset();
      return false;
    }
    size_t size = static_cast<size_t>(n);
    if (mode == Output::CollectSecret) {
      // With a limit of 100 and 90 bytes held, a read of 50 keeps 10. The rest is read and
      // dropped, so the child does not block on a full pipe; the inner min keeps the subtraction
      // from wrapping.
      size_t keep = std::min(size, maxCollected - std::min(maxCollected, st.secretOutput.size()));
      st.secretOutput.insert(st.secretOutput.end(), buf, buf + keep);
      // The stack copy is wiped whole, including bytes beyond the limit that were not kept.
      wipe(buf, size);
    } else {
      std::string& into = isError ? st.error : st.output;
      into.append(buf, std::min(size, maxCollected - std::min(maxCollected, into.size())));
    }
    return true;
  }

  void drain(UniqueFd& fd, Output mode, ExitStatus& st, bool isError) {
    while (fd && readSome(fd, mode, st, isError)) {
    }
    fd.reset();
  }

  // Reads the collected streams until the child ends. Streams are not read
  // to their end once it has: a grandchild may hold them open for long.
  void collect(ExitStatus& st) {
    UniqueFd* outFd = collects(outMode) ? &output : nullptr;
    UniqueFd* errFd = collects(errMode) ? &error : nullptr;
    UniqueFd pidFd(openPidFd(child->pid));
    for (;;) {
      bool outOpen = outFd && *outFd, errOpen = errFd && *errFd;
      // Both streams can close before the child ends, so returning here does not mean it has
      // exited; wait calls awaitExit for that.
      if (!outOpen && !errOpen) return;
      pollfd fds[3];
      nfds_t n = 0;
      if (outOpen) fds[n++] = {outFd->get(), POLLIN, 0};
      if (errOpen) fds[n++] = {errFd->get(), POLLIN, 0};
      if (pidFd) fds[n++] = {pidFd.get(), POLLIN, 0};
      // Without a pid descriptor the child's end is noticed by looking again.
      int r = ::poll(fds, n, pidFd ? -1 : 20);
      if (r < 0 && errno != EINTR) return;
      // Read without looking at revents: collected descriptors are non-blocking, so an idle one
      // just returns EAGAIN.
      if (outOpen) readSome(*outFd, outMode, st, false);
      if (errOpen) readSome(*errFd, errMode, st, true);
      // The pid descriptor is added last, hence index n - 1: with both streams open it is entry 2,
      // with one it is entry 1.
      bool exited = pidFd ? (r > 0 && (fds[n - 1].revents & POLLIN)) : hasExited();
      if (exited) {
        // Output written just before the exit may still sit in the pipes, so they are emptied once
        // more without blocking.
        if (outFd) drain(*outFd, outMode, st, false);
        if (errFd) drain(*errFd, errMode, st, true);
        return;
      }
    }
  }
};

Subprocess::Subprocess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;
Subprocess::~Subprocess() = default;

void Subprocess::release() {
  impl_->cancelLink.release();
  // A set status makes the destructor leave the child running and unreaped; a later wait returns
  // this default status at once.
  impl_->finished = ExitStatus{};
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Directories pass the X_OK test too, so the regular-file check is needed.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  // A name with a slash is taken as a path and returned unchecked; if it does not exist, the spawn
  // reports it.
  if (n.find('/') != std::string::npos) return n;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (path) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries would make the result depend on the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + n;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail("executable file not found in $PATH");
}

Error exitError(std::string_view program, const ExitStatus& status) {
  if (status.code >= 0)
    return Error(std::string(program) + " exited with status " + std::to_string(status.code));
  return Error(std::string(program) + " was killed by signal " + std::to_string(status.signal));
}

Result<Subprocess> Subprocess::start(const Context& ctx, SubprocessOptions options) {
  if (options.argv.empty()) return fail("start: no program given");
  const std::string& program = options.argv.front();
  if (auto err = ctx.err()) return fail(*err);
  // readSome puts secret bytes from either stream into the one secretOutput, so two secret streams
  // would mix.
  if (options.error == Output::CollectSecret)
    return fail("start " + program + ": secret collection is for standard output only");
  std::string path = TRY_WRAP(lookPath(program), "start " + program);

  auto impl = std::make_unique<Impl>();
  impl->outMode = options.output;
  impl->errMode = options.error;
  impl->maxCollected = options.maxCollected;

  // Child ends are dropped in this frame; only the parent ends survive.
  UniqueFd childIn, childOut, childErr;
  if (options.input == Input::Pipe) {
    TRY(makePipe(childIn, impl->input));
#ifdef F_SETNOSIGPIPE
    ::fcntl(impl->input.get(), F_SETNOSIGPIPE, 1);
#endif
  }
  if (pipes(options.output)) TRY(makePipe(impl->output, childOut));
  if (pipes(options.error)) TRY(makePipe(impl->error, childErr));
  // Only the collected parent ends become non-blocking, as collect needs; an end handed out in
  // Pipe mode keeps ordinary blocking reads.
  for (UniqueFd* fd : {&impl->output, &impl->error}) {
    if (*fd && collects(fd == &impl->output ? options.output : options.error))
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  // Spawn actions run in the order they are added: streams first, then the channel, and only then
  // the closing of higher descriptors, since the duplicates still need their sources open. rc
  // keeps the first error and skips the later steps.
  SpawnSetup s;
  int rc = 0;
  if (options.input == Input::Empty)
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  else if (options.input == Input::Pipe)
    rc = posix_spawn_file_actions_adddup2(&s.actions, childIn.get(), 0);
#ifdef __APPLE__
  else
    rc = posix_spawn_file_actions_addinherit_np(&s.actions, 0);
#endif
  if (rc == 0) rc = bindOutput(s, options.output, 1, childOut);
  if (rc == 0) rc = bindOutput(s, options.error, 2, childErr);
  if (rc == 0 && options.channel >= 0)
    rc = posix_spawn_file_actions_adddup2(&s.actions, options.channel, kChannelFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors another part of the program opened without O_CLOEXEC stay here.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&s.actions,
                                                  options.channel >= 0 ? kChannelFd + 1 : kChannelFd);
#endif
  if (rc == 0 && !options.directory.empty())
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, options.directory.c_str());
  // The child starts with no blocked signals and default dispositions, even
  // for signals this process ignores (SIGPIPE).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // The mask and default set take effect only through these flags.
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc != 0) return fail(Error::fromErrno(rc, "start " + program));

  std::vector<char*> args;
  // The pointers refer into options.argv, which outlives the spawn call. The child sees the name
  // as given, not the path found.
  for (std::string& a : options.argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, args.data(), environ);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(Error::fromErrno(rc, "start " + program));

  // Must precede the registration below: kill ignores a pid of -1, so a cancellation arriving
  // earlier would be lost.
  impl->child->pid = pid;
  // A weak reference lets a late callback find the state gone and do nothing.
  std::weak_ptr<ChildState> weak = impl->child;
  impl->cancelLink = ctx.onCancel([weak] {
    if (auto c = weak.lock()) c->kill(true);
  });
  return Subprocess(std::move(impl));
}

pid_t Subprocess::pid() const { return impl_->child->pid; }
int Subprocess::inputFd() const { return impl_->input.get(); }
int Subprocess::outputFd() const {
  // Collected streams are not handed out, because a second reader would take bytes from wait.
  return impl_->outMode == Output::Pipe ? impl_->output.get() : -1;
}
int Subprocess::errorFd() const { return impl_->errMode == Output::Pipe ? impl_->error.get() : -1; }
// A child that reads its input to the end sees that end only once this descriptor is closed, so
// close it before waiting for such a child.
void Subprocess::closeInput() { impl_->input.reset(); }
void Subprocess::kill() { impl_->child->kill(false); }

Result<void> Subprocess::writeInput(std::span<const uint8_t> data) {
  if (!impl_->input) return fail(Error::fromErrno(EBADF, "write"));
#ifdef F_SETNOSIGPIPE
  // The pipe was made without SIGPIPE.
  FdSink sink(impl_->input.get());
  return sink.write(data);
#else
  // SIGPIPE for a pipe write goes to the writing thread: block it here, and
  // take back the one this write raised, unless one was already pending.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  // Checked before writing: a SIGPIPE already pending belongs to someone else and must still be
  // delivered once the mask is restored.
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  Result<void> result;
  while (!data.empty()) {
    ssize_t n = ::write(impl_->input.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE && !wasPending) {
        // The zero timeout takes the signal without waiting. It must be consumed before the old
        // mask returns, or it would be delivered then.
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      result = fail(Error::fromErrno(e, "write"));
      break;
    }
    // A pipe may accept only part of the data; the loop goes on with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
#endif
}

Result<ExitStatus> Subprocess::wait() {
  Impl& im = *impl_;
  if (im.finished) return *im.finished;
  ExitStatus st;
  im.collect(st);
  // Waiting without the lock comes before reaping with it, and the token is released only after
  // that, so cancellation can end the child throughout.
  im.awaitExit();
  int status = im.reap();
  im.cancelLink.release();
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    std::lock_guard lock(im.child->mu);
    // Both conditions count: a token's kill can reach a child that already died of another signal,
    // and that is no cancellation. One that had already exited takes the branch above and keeps
    // its code.
    st.cancelled = im.child->killedByToken && st.signal == SIGKILL;
  }
  // A repeated wait reports the status again, but the secret only once.
  im.finished = st;
  im.finished->secretOutput.clear();
  return st;
}

Result<ExitStatus> runSubprocess(const Context& ctx, SubprocessOptions options) {
  // Copied before options is moved into start, since the error text below needs it.
  std::string program = options.argv.empty() ? std::string() : options.argv.front();
  Subprocess p = TRY(Subprocess::start(ctx, std::move(options)));
  ExitStatus st = TRY(p.wait());
  // Tested before success, as a cancelled child would otherwise be reported as killed by a signal.
  if (st.cancelled) return fail(ctx.err().value_or(ErrCanceled));
  if (!st.success()) return fail(exitError(program, st));
  return st;
}

}  // namespace cofrix
