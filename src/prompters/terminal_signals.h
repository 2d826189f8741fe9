// While a terminal prompt has echo off, the signals that end or suspend a
// program first put the terminal's mode back, then take their usual effect.
#pragma once

#include <termios.h>

#include <memory>

#include "base/error.h"

namespace cofrix::prompt {

class TerminalSignalGuard {
 public:
  // `hidden` is the prompt's mode of `fd`, put back when a suspended program
  // continues; `saved` the mode every handled signal restores.
  static Result<std::unique_ptr<TerminalSignalGuard>> install(int fd, const termios& saved,
                                                              const termios& hidden);
  // The previous handlers back; the terminal is left as it is.
  ~TerminalSignalGuard();
  TerminalSignalGuard(const TerminalSignalGuard&) = delete;
  TerminalSignalGuard& operator=(const TerminalSignalGuard&) = delete;

 private:
  TerminalSignalGuard() = default;
};

}  // namespace cofrix::prompt
