// Who stands behind a filesystem request, as approvals need it: the run of
// the process a thread belongs to and the program file it runs. Looked up
// once per thread while that thread lives and runs the same program, since
// one program opens many files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/process.h"

namespace cofrix::host {

struct CallerIdentity {
  uint32_t pid = 0;  // the thread's process; the thread's ID when unknown
  std::optional<ProcessIdentity> run;
  std::optional<ExecutableIdentity> program;  // none when hidden
};

// Safe to use from several threads.
class CallerIdentityCache {
 public:
  CallerIdentityCache();
  ~CallerIdentityCache();
  CallerIdentityCache(const CallerIdentityCache&) = delete;
  CallerIdentityCache& operator=(const CallerIdentityCache&) = delete;

  CallerIdentity lookup(uint32_t tid);

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

// Uncached.
CallerIdentity callerIdentityOf(uint32_t tid);

}  // namespace cofrix::host
