/*
 * Sweeps the internal directory, then the whole encrypted tree, each for its own temporary prefix,
 * gathering both results in one record.
 */
#include "vault/stale_temporaries.h"

#include "base/fileio.h"
#include "base/temporaries.h"
#include "vault/layout.h"

namespace cofrix::vault {

Result<StaleTemporaries> removeStaleTemporaries(const std::string& vault) {
  StaleTemporaries out;
  TRY(sweepTemporaries(internalDir(vault), {kAtomicTempPrefix, ""}, {}, out));
  TRY(sweepTemporaries(filesDir(vault), {kContentsTempPrefix, ""}, {.recurse = true}, out));
  return out;
}

}  // namespace cofrix::vault
