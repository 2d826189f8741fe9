#include <signal.h>

#include <cerrno>
#include <limits>

#include "access/volume.h"

namespace cofrix::access {

bool processAlive(uint32_t pid) {
  // Above the pid_t range the ID would become negative, and kill() would
  // address a process group or every process.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // The process exists but belongs to someone else.
  return errno == EPERM;
}

}  // namespace cofrix::access
