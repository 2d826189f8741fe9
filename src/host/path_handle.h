// A handle on a directory to reach what is below it, as light as the
// platform has (on Linux no open request reaches a FUSE server), and a fresh
// look at its attributes.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace cofrix::host {

// Empty, with errno set, when it cannot be opened.
UniqueFd openPathHandle(const std::string& dir);
// Asks the file system for the attributes of what `fd` names past every
// cache, so a FUSE server sees a request.
void requestFreshAttributes(int fd);

}  // namespace cofrix::host
