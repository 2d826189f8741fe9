// On macOS the file system names the process itself; each description is
// read afresh through libproc.
#ifdef __APPLE__

#include "host/process_describer.h"

#include "host/process.h"

namespace cofrix::host {

struct ProcessDescriber::Cache {};

ProcessDescriber::ProcessDescriber() : cache_(std::make_unique<Cache>()) {}
ProcessDescriber::~ProcessDescriber() = default;

ProcessDescription ProcessDescriber::describe(uint32_t tid) {
  if (tid == 0) return {};
  auto family = threadFamily(tid);
  if (!family) return {.pid = tid, .program = {}, .parentPid = 0, .parentProgram = {}};
  return {family->pid, processExecutable(family->pid), family->parentPid,
          processExecutable(family->parentPid)};
}

}  // namespace cofrix::host

#endif
