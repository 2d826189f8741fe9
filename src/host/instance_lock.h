// The advisory lock that keeps two owners of the vault (the service and
// unprotect) from running at once.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace cofrix::host {

inline const Error ErrAlreadyRunning("cofrix is already running");

// Locks "cofrix.lock" in `directory` (created 0700 when missing) without
// waiting. The lock lasts while the returned descriptor stays open.
Result<UniqueFd> acquireInstanceLock(const std::string& directory);

}  // namespace cofrix::host
