// Child processes bound to a cancellation token: started with an argument
// vector (no shell), streams empty, inherited, collected or piped, and
// killed at once when the token ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cofrix {

struct SubprocessOptions {
  // argv[0] is the program; a name without "/" is looked up in PATH.
  std::vector<std::string> argv;
  enum class Input { Empty, Inherit, Pipe } input = Input::Empty;
  enum class Output { Discard, Inherit, Collect, Pipe } output = Output::Collect,
                                                         error = Output::Collect;
  // Collected bytes kept per stream; the rest is read and dropped.
  size_t maxCollected = 1 << 20;
  // Working directory; empty keeps the current one.
  std::string directory;
};

struct ExitStatus {
  int code = -1;         // exit code, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool cancelled = false;  // killed because the token ended
  std::string output;    // collected standard output
  std::string error;     // collected standard error
  bool success() const { return code == 0; }
};

class Subprocess {
 public:
  // Fails with "start <argv[0]>: <system error>" when it cannot be started.
  static Result<Subprocess> start(const Context& ctx, SubprocessOptions options);
  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  // Kills and reaps a child still running.
  ~Subprocess();

  pid_t pid() const;
  // Pipe ends for Input::Pipe / Output::Pipe; -1 otherwise.
  int inputFd() const;
  int outputFd() const;
  void closeInput();
  void kill();
  // Waits for the end, collecting the Collect streams meanwhile.
  Result<ExitStatus> wait();

 private:
  struct Impl;
  explicit Subprocess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts, waits, and reports a non-zero exit as an error:
// "<argv[0]> exited with status N" or "<argv[0]> was killed by signal N";
// the token's error when it was cancelled. The status is returned otherwise.
Result<ExitStatus> runSubprocess(const Context& ctx, SubprocessOptions options);

}  // namespace cofrix
