// The directories the service's mount needs before it starts.
#pragma once

#include "base/error.h"
#include "cli/settings.h"

namespace cofrix::cli {

// <vault>/files, then the mount point, with parents, mode 0700; the mount
// point itself bare (see service/mount_point.h) and never entered while
// mounted.
Result<void> ensureMountDirectories(const Settings& settings);

}  // namespace cofrix::cli
