/*
 * Asks for a typed word on the process's controlling terminal and refuses whatever differs from it
 * after trimming.
 */
#include "cli/terminal_confirm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.h"
#include "base/unique_fd.h"
#include "prompt/prompter.h"

namespace cofrix::cli {

Result<void> readConfirmation(int fd, std::string_view word) {
  std::string line;
  // Reads single bytes so that nothing after the newline is consumed. End of input or 4096 bytes
  // also end the line.
  for (char c; line.size() < 4096;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWrap("read confirmation", Error::fromErrno(errno));
    if (n == 0 || c == '\n') break;
    line += c;
  }
  if (trimSpace(line) != word) return fail(prompt::ErrAuthorizationCancelled);
  return {};
}

Result<void> confirmOnTerminal(std::string_view word) {
  // Without a controlling terminal this fails; there is no fallback.
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return failWrap("open terminal for confirmation", Error::fromErrno(errno, "open /dev/tty"));
  return readConfirmation(tty.get(), word);
}

}  // namespace cofrix::cli
