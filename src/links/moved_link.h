// A protected link that moved with its directory still points at the
// stored file of its old path. Adopting it moves that file (and its index
// entries) to the link's new path inside the mount and repoints the link.
#pragma once

#include <optional>
#include <string>

#include "links/import.h"

namespace cofrix::links {

// Nothing when `source` is not a link to another stored file under
// `mountPoint` (the import then goes on as usual). Otherwise the stored
// file moves to `mountPath` through the mount and the link follows it; run
// again after a failure, it finishes what is left.
std::optional<ImportResult> adoptMovedLink(const std::string& source, const std::string& mountPoint,
                                           const std::string& mountPath);

}  // namespace cofrix::links
