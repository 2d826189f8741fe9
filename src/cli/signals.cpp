#include "cli/signals.h"

#include <pthread.h>

namespace cofrix::cli {

Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::start(std::function<void(int)> onSignal) {
  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals());
  sigset_t& set = s->watched_;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The end of a terminal session stops the service too.
  sigaddset(&set, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &s->previous_); err != 0)
    return fail(Error::fromErrno(err, "block signals"));
  s->waiter_ = std::thread([raw = s.get(), fn = std::move(onSignal)]() mutable { raw->wait(std::move(fn)); });
  return s;
}

void ShutdownSignals::wait(std::function<void(int)> onSignal) {
  int sig = 0;
  if (sigwait(&watched_, &sig) != 0) return;
  // The destructor's own wake-up, or a signal that came after the work ended.
  if (ending_.load()) return;
  onSignal(sig);
}

ShutdownSignals::~ShutdownSignals() {
  ending_.store(true);
  // Aimed at the waiter alone, which takes it from its sigwait; a waiter that
  // already returned leaves it pending on a thread that is ending.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  if (waiter_.joinable()) waiter_.join();
  // A signal that came after the work ended must not kill the process as it
  // returns: the request it carried is being met anyway.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (!sigismember(&pending, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    int taken = 0;
    sigwait(&one, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cofrix::cli
