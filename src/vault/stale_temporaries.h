// What a crash leaves in a vault: temporary files of writes that never
// reached their rename.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/temporaries.h"

namespace cofrix::vault {

using StaleTemporaries = SweptTemporaries;

// Removes the program's own temporary names from the encrypted tree and the
// internal directory. None is ever visible through the mount or the only
// copy of anything; only the holder of the instance lock may call this, as a
// running service may be writing through them.
Result<StaleTemporaries> removeStaleTemporaries(const std::string& vault);

}  // namespace cofrix::vault
