// Whether a process is wholly under a tracer such as strace, which attaches
// to its threads one at a time.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace cofrix::testing {

// True once every thread of `pid` is traced.
inline bool allThreadsTraced(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("TracerPid:")) {
    }
    if (line.empty() || std::stoi(line.substr(std::strlen("TracerPid:"))) == 0) return false;
    any = true;
  }
  return any && !ec;
}

}  // namespace cofrix::testing
