#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "prompters/prompters.h"
#include "prompters/terminal_signals.h"

namespace cofrix::prompt {
namespace {

inline const Error ErrEndOfInput("EOF");

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Puts the terminal's previous mode back however the read ends, also when
// a signal ends or suspends the program during it.
class EchoOff {
 public:
  static Result<EchoOff> enable(int fd) {
    termios saved;
    if (::tcgetattr(fd, &saved) != 0) return failErrno("tcgetattr");
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ICANON | ISIG;
    hidden.c_iflag |= ICRNL;
    auto guard = TRY(TerminalSignalGuard::install(fd, saved, hidden));
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return failErrno("tcsetattr");
    return EchoOff(fd, saved, std::move(guard));
  }
  EchoOff(EchoOff&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_), guard_(std::move(o.guard_)) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  EchoOff& operator=(EchoOff&&) = delete;
  ~EchoOff() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  EchoOff(int fd, const termios& saved, std::unique_ptr<TerminalSignalGuard> guard)
      : fd_(fd), saved_(saved), guard_(std::move(guard)) {}
  int fd_;
  termios saved_;
  std::unique_ptr<TerminalSignalGuard> guard_;  // goes after the mode is back
};

// The caller has switched echo off.
Result<SecretBytes> readHiddenLine(int fd) {
  SecretBytes line;
  line.reserve(256);
  bool readAny = false;
  for (;;) {
    uint8_t byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read");
    }
    if (n == 0) {
      if (!readAny) return fail(ErrEndOfInput);
      break;
    }
    readAny = true;
    if (byte == '\n') break;
    if (byte == '\r') continue;
    if (byte == '\b') {
      if (!line.empty()) {
        line.back() = 0;
        line.pop_back();
      }
      continue;
    }
    line.push_back(byte);
    wipe(&byte, 1);
  }
  return line;
}

}  // namespace

Result<SecretBytes> TTYPrompter::prompt(const Context& ctx, const PromptRequest& request) {
  // Another prompt may be showing: waiting for it ends with this request.
  TRY(mu_.lock(ctx));
  std::lock_guard lock(mu_, std::adopt_lock);
  if (auto err = ctx.err()) return fail(*err);
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC));
  if (!tty) return failErrno("open /dev/tty");
  FdSink terminal(tty.get());
  // Echo goes off before the prompt shows, so keys typed the moment it
  // appears are never displayed; the previous mode returns on every path.
  auto hidden = EchoOff::enable(tty.get());
  TRY(terminal.write(bytes(describePrompt(request) + "\nPassphrase: ")));
  auto passphrase = hidden ? readHiddenLine(tty.get()) : Result<SecretBytes>(fail(hidden.error()));
  // The user's Enter was not echoed.
  (void)terminal.write(bytes("\n"));
  if (!passphrase) return failWrap("read passphrase", passphrase.error());
  if (passphrase->empty()) return fail(ErrAuthorizationCancelled);
  return std::move(*passphrase);
}

}  // namespace cofrix::prompt
