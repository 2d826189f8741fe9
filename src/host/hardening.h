// Keeps a process that may hold the vault identity or plaintext out of
// core dumps and away from debuggers of the same user.
#pragma once

#include "base/error.h"

namespace cofrix::host {

// No core file, even one a pipe handler would write, and no ptrace by
// processes without the privilege for it. For the rest of the process's
// life: the soft and the hard core limit both go to zero.
Result<void> hardenProcess();

// A hardened process hides which program it runs, and so does any program
// that hardens itself: the cofrix service cannot tell one from the other.
// While this window is open the process lets its executable be read again,
// so that it can tell the service who it is. It must hold no secret then;
// another process of the user that attaches meanwhile is found by close(),
// which hardens the process again. Nothing happens in a process that was
// not hardened.
class ExecutableWindow {
 public:
  static Result<ExecutableWindow> open();
  ExecutableWindow(ExecutableWindow&& other) noexcept;
  ExecutableWindow& operator=(ExecutableWindow&&) = delete;
  // Closes a window still open; a debugger found then ends the process.
  ~ExecutableWindow();

  // Fails when a debugger traces the process; it must then stop before it
  // reads any secret.
  Result<void> close();

 private:
  explicit ExecutableWindow(bool opened) : opened_(opened) {}
  bool opened_;
};

}  // namespace cofrix::host
