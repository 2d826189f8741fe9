// Running programs from tests: plainly, or on a pseudo-terminal so that a
// program that insists on asking its user (age -p) can be answered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cofrix::testing {

struct RunResult {
  int exitCode = -1;  // -1 when the program did not exit normally in time
  std::string output;  // everything it wrote to the terminal (pty runs only)
};

// Runs argv with stdin from stdinPath and stdout to stdoutPath (empty: /dev/null).
RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath = "",
              const std::string& stdoutPath = "");

// Runs argv on a new pseudo-terminal; each time the terminal output shows
// `prompt` once more, the next answer is typed followed by Enter.
RunResult runOnTerminal(const std::vector<std::string>& argv,
                        const std::vector<std::string>& answers, const std::string& prompt,
                        std::chrono::seconds deadline = std::chrono::seconds(60));

// Runs `body` in a forked child whose controlling terminal is a new
// pseudo-terminal, so that code opening /dev/tty talks to this test, which
// plays the user. What body returns is handed back by result().
class TerminalChild {
 public:
  explicit TerminalChild(std::function<std::string()> body);
  ~TerminalChild();  // kills and reaps a child still running
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  // Reads the terminal until its output holds `text`; false at the deadline.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits until the terminal's echo flag is `on`; false at the deadline.
  bool waitForEcho(bool on, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Types bytes as the user would.
  void type(const std::string& bytes);
  // What body returned, once the child has exited; nothing if it did not
  // finish in time or died.
  std::optional<std::string> result(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // The signal that ended the child, once it has ended; nothing if it did
  // not end in time or exited on its own.
  std::optional<int> endingSignal(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }
  // Everything the child wrote to the terminal so far.
  const std::string& output() const { return output_; }
  // The terminal's device path (/dev/pts/N).
  const std::string& terminalName() const { return terminalName_; }

 private:
  void readAvailable(int timeoutMs);
  pid_t pid_ = -1;
  int master_ = -1;
  int resultFd_ = -1;
  std::string output_;
  std::string terminalName_;
};

// Runs `body` in a forked child without a controlling terminal and returns
// what it returned; nothing if it died or did not finish in time.
std::optional<std::string> runWithoutTerminal(
    std::function<std::string()> body,
    std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A fresh directory removed with everything in it when the owner goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace cofrix::testing
