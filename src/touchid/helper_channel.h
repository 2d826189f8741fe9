// The one-time channel between the service and one Touch ID helper: a
// socket pair the service makes for that helper alone, its one end handed
// over as the helper's descriptor 3. The helper runs only with it, only when
// its parent made it, and writes the identity into it and nowhere else, so
// no other program that starts the helper (or execs it in its own place)
// can receive what it hands out.
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace cofrix::touchid {

inline constexpr int kHelperChannelFd = 3;

struct HelperChannel {
  UniqueFd service;  // kept by the service
  UniqueFd helper;   // handed to the helper, then closed here
  static Result<HelperChannel> create();
};

// The helper's check: `fd` is a socket whose other end `parent` made.
Result<void> checkHelperChannel(int fd, pid_t parent);
// The service's read of what the helper wrote, once the helper has exited:
// at most `limit` bytes, more is an error.
Result<SecretBytes> readHelperAnswer(int fd, size_t limit);

}  // namespace cofrix::touchid
