// Running programs from tests: plainly, or on a pseudo-terminal so that a
// program that insists on asking its user (age -p) can be answered.
#pragma once

#include <chrono>
#include <filesystem>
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
