#include "host/hardening.h"

#include <sys/resource.h>
#ifdef __APPLE__
#include <sys/ptrace.h>
#include <sys/types.h>
#else
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/process.h"

namespace cofrix::host {

Result<void> hardenProcess() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return failErrno("set the core file limit to zero");
#ifdef __APPLE__
  // The system's own way of refusing debuggers; it also covers dumps.
  if (::ptrace(PT_DENY_ATTACH, 0, nullptr, 0) != 0) return failErrno("deny debugger attachment");
#else
  // Not dumpable: no core however the system's handler is set up, and
  // /proc's memory and ptrace need the privilege to pass over that.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failErrno("make the process not dumpable");
#endif
  return {};
}

Result<ExecutableWindow> ExecutableWindow::open() {
#ifdef __APPLE__
  // Any process of the user reads which program a process runs there.
  return ExecutableWindow(false);
#else
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return ExecutableWindow(false);
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return failErrno("make the process dumpable");
  return ExecutableWindow(true);
#endif
}

ExecutableWindow::ExecutableWindow(ExecutableWindow&& other) noexcept
    : opened_(std::exchange(other.opened_, false)) {}

ExecutableWindow::~ExecutableWindow() {
  if (!opened_) return;
  if (auto closed = close(); !closed) {
    std::fprintf(stderr, "cofrix: %s\n", closed.error().message().c_str());
    std::_Exit(1);
  }
}

Result<void> ExecutableWindow::close() {
  if (!std::exchange(opened_, false)) return {};
  TRY(hardenProcess());
  // A debugger attached while the window was open stays attached.
  const bool traced = TRY(thisProcessIsTraced());
  if (traced)
    return fail("a debugger is attached to this command; stopped before it read any secret");
  return {};
}

}  // namespace cofrix::host
