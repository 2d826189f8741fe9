// Helpers shared by the prompt tests: the fake pinentry and askpass programs
// (tests/support/fake_*.sh) report through files, which these read.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"

namespace cofrix::testing {

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The NUL-terminated arguments the fake askpass recorded.
inline std::vector<std::string> readArgs(const std::string& path) {
  std::vector<std::string> args;
  std::string data = readFile(path), current;
  for (char c : data) {
    if (c == '\0')
      args.push_back(std::exchange(current, {}));
    else
      current += c;
  }
  return args;
}

// Polls until the file holds a complete line containing `text` (any line
// when empty); false at the deadline.
inline bool waitForLine(const std::string& path, const std::string& text = "",
                        std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string& line : readLines(path))
      if (line.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline pid_t readPid(const std::string& path) { return std::stoi(readLines(path).at(0)); }

// True once no process with this id exists: it ended and was reaped.
inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace cofrix::testing
