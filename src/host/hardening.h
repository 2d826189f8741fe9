// Keeps a process that may hold the vault identity or plaintext out of
// core dumps and away from debuggers of the same user.
#pragma once

#include "base/error.h"

namespace cofrix::host {

// No core file, even one a pipe handler would write, and no ptrace by
// processes without the privilege for it. For the rest of the process's
// life: the soft and the hard core limit both go to zero.
Result<void> hardenProcess();

}  // namespace cofrix::host
