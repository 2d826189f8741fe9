/*
 * Refuses process IDs of zero or less before the cast to unsigned, then turns a "no" from the
 * executable comparison into an error naming the process.
 */
#include "touchid/parent_check.h"

#include <string>

#include "host/process.h"

namespace cofrix::touchid {

Result<void> requireSameExecutable(pid_t pid) {
  if (pid <= 0) return fail("invalid process ID " + std::to_string(pid));
  if (!TRY(host::runsThisExecutable(static_cast<uint32_t>(pid))))
    return fail("process " + std::to_string(pid) + " does not run this cofrix executable");
  return {};
}

}  // namespace cofrix::touchid
