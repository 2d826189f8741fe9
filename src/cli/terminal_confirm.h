// A destructive command's confirmation: a word typed on the terminal itself,
// never read from standard input, so that it cannot be piped in.
#pragma once

#include <string_view>

#include "base/error.h"

namespace cofrix::cli {

// Reads one line from /dev/tty; anything but `word` is a refusal
// (ErrAuthorizationCancelled).
Result<void> confirmOnTerminal(std::string_view word);
// The same from an open descriptor.
Result<void> readConfirmation(int fd, std::string_view word);

}  // namespace cofrix::cli
