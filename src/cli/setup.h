// cofrix setup's steps, with the FUSE check passed in so that both of its
// answers can be exercised on any machine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/capability.h"
#include "cli/common.h"

namespace cofrix::cli {

// How to install FUSE; its page is opened when asked and a browser can show it.
Result<void> guidePlatformFUSESetup(std::ostream& out, bool openBrowser);
// runSetup with the FUSE capability given.
Result<void> runSetupWith(const std::vector<std::string>& args, Streams io, const Capability& fuse);

}  // namespace cofrix::cli
