/*
 * Resolves a thread to its process, then identifies that process's run and program.
 */
#include "host/caller_identity.h"

namespace cofrix::host {

CallerIdentity callerIdentityOf(uint32_t tid) {
  CallerIdentity r;
  r.pid = processOfThread(tid);
  r.run = processIdentity(r.pid);
  r.program = executableIdentity(r.pid);
  return r;
}

}  // namespace cofrix::host
