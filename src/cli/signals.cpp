#include "cli/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace cofrix::cli {

Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::start(std::function<void(int)> onSignal) {
  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals());
  sigset_t& set = s->watched_;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &s->previous_); err != 0)
    return fail(Error::fromErrno(err, "block signals"));
  s->signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  s->stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!s->signals_ || !s->stop_) {
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &s->previous_, nullptr);
    return fail(Error::fromErrno(err, "watch signals"));
  }
  s->waiter_ = std::thread([raw = s.get(), fn = std::move(onSignal)]() mutable { raw->wait(std::move(fn)); });
  return s;
}

void ShutdownSignals::wait(std::function<void(int)> onSignal) {
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
        onSignal(static_cast<int>(info.ssi_signo));
        return;
      }
    }
  }
}

ShutdownSignals::~ShutdownSignals() {
  uint64_t one = 1;
  if (::write(stop_.get(), &one, sizeof one) < 0) {
    // The waiter also ends with the process; nothing more to do here.
  }
  if (waiter_.joinable()) waiter_.join();
  // A signal that came after the work ended must not kill the process as it
  // returns: the request it carried is being met anyway.
  timespec now{0, 0};
  while (sigtimedwait(&watched_, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cofrix::cli
