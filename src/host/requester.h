// Who stands behind a request, as a prompt names them: a program by its
// executable, this very program by its command, and a process that hides
// its executable by the name it gives itself, which proves nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/process.h"

namespace cofrix::host {

struct Requester {
  uint32_t pid = 0;
  std::string program;  // the executable's path; empty when hidden or gone
  std::string name;     // without a program: the name the process gives itself
  std::string command;  // a process of this very executable: its command ("encrypt")
};

// This program's own commands that made themselves known while their
// executable could still be read: they keep it hidden otherwise (they may
// hold secrets), and a hidden executable could be anyone's. Safe to use from
// several threads.
class OwnCommands {
 public:
  // Records the process, for as long as that very run lasts, as the command
  // its command line names. Fails with EPERM unless it runs this very
  // executable and lets it be read.
  Result<void> announce(uint32_t pid);
  // The program and command of a process that announced itself; nothing for
  // any other, also one given a PID that an announced process had.
  std::optional<Requester> find(uint32_t pid) const;

 private:
  struct Known {
    ProcessIdentity process;
    std::string program;
    std::string command;
  };
  mutable std::mutex mu_;
  std::vector<Known> known_;
};

// Reads what can be known of the process; `own` (may be null) vouches for
// this program's commands.
Requester describeRequester(uint32_t pid, const OwnCommands* own);
// The same for a process whose executable the caller has read already:
// `program` is empty when it could not be.
Requester describeRequester(uint32_t pid, std::string program, const OwnCommands* own);

}  // namespace cofrix::host
