// Turning a plaintext file into a protected file: its contents are written
// through the mount (where the service authorizes, encrypts and stores them)
// and the file is swapped for a protected link. Runs in a command process.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "links/exchange.h"

namespace cofrix::links {

struct ImportResult {
  std::string mountPath;
  bool encrypted = false;  // this call stored new encrypted contents and kept them
  bool linked = false;     // this call put a protected link in place
  bool replaced = false;   // those contents took the place of earlier ones
  std::string movedFrom;   // the host path whose stored file this call moved here
  // Set on failure; the flags above still say what was done.
  std::optional<Error> error;
};

// The whole import of `source` into the cofrix mount at `mountPoint`,
// registration of the link included. `recorded`: the index holds a link
// for this path, so a regular file standing there is a program's save over
// the link, and its contents replace the stored ones.
ImportResult importThroughMount(const std::string& source, const std::string& mountPoint,
                                int64_t maxFileSize, bool recorded = false);

// Swaps the plaintext at `source` (absolute) for a link to `mountPath`,
// provided it is still the version read. `whileDisplaced` runs once the
// link is in, the plaintext still kept aside: its failure puts it back.
LinkOutcome replaceRegularFileWithLink(const std::string& source, const std::string& mountPath,
                                       const struct stat& version,
                                       const std::function<Result<void>()>& whileDisplaced = {});

}  // namespace cofrix::links
