#include "host/hardening.h"

#include <sys/resource.h>
#ifdef __APPLE__
#include <sys/ptrace.h>
#include <sys/types.h>
#else
#include <sys/prctl.h>
#endif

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

}  // namespace cofrix::host
