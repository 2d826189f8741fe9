#include "prompters/terminal_signals.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace cofrix::prompt {
namespace {

constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};

// A signal handler reaches nothing but process-wide state. One guard at a
// time owns it; `owner` serialises them, and the handler only reads.
struct HandlerState {
  int fd = -1;
  termios saved{};
  termios hidden{};
  std::array<struct sigaction, kSignals.size()> previous{};
  std::array<bool, kSignals.size()> installed{};
};

std::mutex owner;
HandlerState state;

size_t indexOf(int sig) {
  for (size_t i = 0; i < kSignals.size(); ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

void onSignal(int sig);

struct sigaction ourAction() {
  struct sigaction a {};
  a.sa_handler = onSignal;
  sigemptyset(&a.sa_mask);
  for (int s : kSignals) sigaddset(&a.sa_mask, s);
  return a;
}

// Only async-signal-safe calls. The signal is raised again under the
// previous disposition: by default that ends or stops the process right
// here; if the process goes on (continued, or the signal handled or
// ignored), the prompt's mode and this handler come back.
void onSignal(int sig) {
  const int savedErrno = errno;
  const size_t i = indexOf(sig);
  ::tcsetattr(state.fd, TCSANOW, &state.saved);
  ::sigaction(sig, &state.previous[i], nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  struct sigaction again = ourAction();
  ::sigaction(sig, &again, nullptr);
  ::tcsetattr(state.fd, TCSANOW, &state.hidden);
  errno = savedErrno;
}

}  // namespace

Result<std::unique_ptr<TerminalSignalGuard>> TerminalSignalGuard::install(
    int fd, const termios& saved, const termios& hidden) {
  owner.lock();
  std::unique_ptr<TerminalSignalGuard> guard(new TerminalSignalGuard());
  state.fd = fd;
  state.saved = saved;
  state.hidden = hidden;
  struct sigaction ours = ourAction();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    state.installed[i] = false;
    if (::sigaction(kSignals[i], nullptr, &state.previous[i]) != 0) return failErrno("sigaction");
    // An ignored signal has no effect to restore the terminal for.
    if (state.previous[i].sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &ours, nullptr) != 0) return failErrno("sigaction");
    state.installed[i] = true;
  }
  return guard;
}

TerminalSignalGuard::~TerminalSignalGuard() {
  for (size_t i = 0; i < kSignals.size(); ++i)
    if (state.installed[i]) ::sigaction(kSignals[i], &state.previous[i], nullptr);
  state.installed.fill(false);
  state.fd = -1;
  owner.unlock();
}

}  // namespace cofrix::prompt
