// Facts about other processes of this host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace cofrix::host {

// The process (thread group) that a thread belongs to. The kernel names the
// calling thread in a FUSE request; users know the process. The ID itself
// when the thread is gone or unknown, and for 0.
uint32_t processOfThread(uint32_t tid);

// The process a thread belongs to and that process's parent.
struct ThreadFamily {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
};
// Nothing when the thread is gone or the ID is 0.
std::optional<ThreadFamily> threadFamily(uint32_t tid);

// A process as one run of a program: a PID once reused names another run.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t started = 0;  // in the system's own ticks since boot
  bool operator==(const ProcessIdentity&) const = default;
};
// Nothing when the process is gone or has exited (a zombie) or the ID is 0.
std::optional<ProcessIdentity> processIdentity(uint32_t pid);
// Whether the very process is still running: same start, not exited.
bool stillRunning(const ProcessIdentity& process);

// The path of the program a process runs; empty when it cannot be read.
std::string processExecutable(uint32_t pid);

// The program a process runs as a file: a program replaced at its path
// since is another program.
struct ExecutableIdentity {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const ExecutableIdentity&) const = default;
};
// Nothing when the process is gone or hides its executable.
std::optional<ExecutableIdentity> executableIdentity(uint32_t pid);
// The name a process gives itself: any process may take any name, so it
// proves nothing. Empty when the process is gone.
std::string processName(uint32_t pid);
// A word of the process's command line (0: the program as started); empty
// when there are fewer. A process may rewrite its own: believe it only of a
// program known to leave them alone.
std::string processArgument(uint32_t pid, size_t index);
// Whether a debugger traces this process.
Result<bool> thisProcessIsTraced();
// Whether the process runs the very file this process runs.
Result<bool> runsThisExecutable(uint32_t pid);

}  // namespace cofrix::host
