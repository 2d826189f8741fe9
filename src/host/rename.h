// Renames that never lose the entry in the way: an atomic swap of two
// entries, and a rename that refuses to replace anything.
#pragma once

#include <string>

#include "base/error.h"

namespace cofrix::host {

// After it, each path names what the other named. A file system that cannot
// swap fails with EINVAL, ENOSYS or ENOTSUP and changes nothing.
// Errors read "exchange <a> <b>: <reason>".
Result<void> exchangePaths(const std::string& a, const std::string& b);
// Fails with EEXIST when `to` exists. Errors read "rename <from> <to>: <reason>".
Result<void> renameNoReplace(const std::string& from, const std::string& to);

}  // namespace cofrix::host
