// Child processes bound to a cancellation token: started with an argument
// vector (no shell), streams empty, inherited, collected or piped, and
// killed at once when the token ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace cofrix {

struct SubprocessOptions {
  // argv[0] is the program; a name without "/" is looked up in PATH.
  std::vector<std::string> argv;
  enum class Input { Empty, Inherit, Pipe } input = Input::Empty;
  // CollectSecret collects into ExitStatus::secretOutput, a wiped buffer
  // (standard output only).
  enum class Output { Discard, Inherit, Collect, Pipe, CollectSecret } output = Output::Collect,
                                                                        error = Output::Collect;
  // Collected bytes kept per stream; the rest is read and dropped.
  size_t maxCollected = 1 << 20;
  // Working directory; empty keeps the current one.
  std::string directory;
  // A descriptor handed to the child as its descriptor 3; -1 for none.
  int channel = -1;
};

struct ExitStatus {
  int code = -1;             // exit code, or -1 when ended by a signal
  int signal = 0;            // the signal that ended it, or 0
  bool cancelled = false;    // killed because the token ended
  std::string output;        // collected standard output
  std::string error;         // collected standard error
  SecretBytes secretOutput;  // standard output collected with CollectSecret
  bool success() const { return code == 0; }
};

class Subprocess {
 public:
  // Fails with "start <argv[0]>: <system error>" when it cannot be started,
  // and with the token's error, starting nothing, when it has already ended.
  static Result<Subprocess> start(const Context& ctx, SubprocessOptions options);
  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  // Kills and reaps a child still running.
  ~Subprocess();

  pid_t pid() const;
  // Pipe ends for Input::Pipe / Output::Pipe; -1 otherwise. They stay open
  // until closeInput() or the destructor.
  int inputFd() const;
  int outputFd() const;
  int errorFd() const;
  // Writes all of data to the input pipe. A child that has gone gives
  // "write: broken pipe" instead of a SIGPIPE ending this process.
  Result<void> writeInput(std::span<const uint8_t> data);
  void closeInput();
  void kill();
  // Waits for the end, collecting the Collect streams meanwhile.
  Result<ExitStatus> wait();
  // Lets the child run on, neither killed nor waited for here: for a program
  // that outlives the caller's interest (a browser opener). It is reaped
  // once this process ends; only for short-lived commands.
  void release();

 private:
  struct Impl;
  explicit Subprocess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A regular file (links followed) that this process may execute.
bool isExecutableFile(const std::string& path);

// The executable that `name` names: itself when it contains "/", otherwise
// the first executable regular file of that name in an absolute PATH
// directory. Fails with "executable file not found in $PATH".
Result<std::string> lookPath(std::string_view name);

// "<program> exited with status N" or "<program> was killed by signal N".
Error exitError(std::string_view program, const ExitStatus& status);

// Starts, waits, and reports a non-zero exit as an error:
// "<argv[0]> exited with status N" or "<argv[0]> was killed by signal N";
// the token's error when it was cancelled. The status is returned otherwise.
Result<ExitStatus> runSubprocess(const Context& ctx, SubprocessOptions options);

}  // namespace cofrix
