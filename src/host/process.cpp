/*
 * Looks the PID up afresh and compares start times too, so a reused PID does not match.
 */
#include "host/process.h"

namespace cofrix::host {

bool stillRunning(const ProcessIdentity& process) {
  auto now = processIdentity(process.pid);
  return now && *now == process;
}

}  // namespace cofrix::host
