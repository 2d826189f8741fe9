// Listing a mount's root without trusting the server behind it to answer.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace cofrix::cli {

// Lists `dir` in a child process. A server that has stopped answering holds
// the child, not the caller: after `limit` the child is killed and the
// listing fails.
Result<void> listWithin(const std::string& dir, Duration limit);

}  // namespace cofrix::cli
