// Who stands behind a request: the process a thread belongs to, the program
// it runs and its parent's, as records of who read what name them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/requester.h"

namespace cofrix::host {

struct ProcessDescription {
  uint32_t pid = 0;
  std::string program;  // the executable's path; empty when unreadable
  uint32_t parentPid = 0;
  std::string parentProgram;
  std::string name;     // no program: the name the process gives itself, unverified
  std::string command;  // a process of this very executable: its command
};

// Remembers the threads it has described while their processes run, so that
// a program opening many files is looked up once, not at every open. An
// entry is trusted only while its very process runs the same program under
// the same parent. Safe to use from several threads.
class ProcessDescriber {
 public:
  ProcessDescriber();
  ~ProcessDescriber();
  ProcessDescriber(const ProcessDescriber&) = delete;
  ProcessDescriber& operator=(const ProcessDescriber&) = delete;

  // The thread's process; for a thread that is gone, its ID and nothing else.
  ProcessDescription describe(uint32_t tid);
  // Who vouches for this program's own commands (may be null); set before
  // the first description.
  void setOwnCommands(const OwnCommands* own) { own_ = own; }

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
  const OwnCommands* own_ = nullptr;
};

}  // namespace cofrix::host
