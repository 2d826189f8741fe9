// Whether a process runs this very program: the file behind its executable
// is the same (device and inode) as this process's. The Linux native tier
// trusts the Touch ID helper's parent only then.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace cofrix::touchid {

Result<void> requireSameExecutable(pid_t pid);

}  // namespace cofrix::touchid
