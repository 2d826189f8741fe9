#include "touchid/parent_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cofrix::touchid {

Result<void> requireSameExecutable(pid_t pid) {
  if (pid <= 0) return fail("invalid process ID " + std::to_string(pid));
  const std::string theirs = "/proc/" + std::to_string(pid) + "/exe";
  struct stat other {}, self {};
  if (::stat(theirs.c_str(), &other) != 0) return failErrno("stat " + theirs);
  if (::stat("/proc/self/exe", &self) != 0) return failErrno("stat /proc/self/exe");
  if (other.st_dev != self.st_dev || other.st_ino != self.st_ino)
    return fail("process " + std::to_string(pid) + " does not run this cofrix executable");
  return {};
}

}  // namespace cofrix::touchid
