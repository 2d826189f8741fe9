// The protected link at a host path: a symbolic link whose content is the
// file's absolute mount path, registered with the service through the mount.
#pragma once

#include <string>

#include "base/error.h"

namespace cofrix::links {

// Makes sure the link at `linkPath` points to `mountPath` (either may be
// relative); true when this call created it. Anything else standing there
// is refused and left alone.
Result<bool> ensureProtectedLink(const std::string& linkPath, const std::string& mountPath);

}  // namespace cofrix::links
