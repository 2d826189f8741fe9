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
  if (!family) {
    return {
        .pid = tid, .program = {}, .parentPid = 0, .parentProgram = {}, .name = {}, .command = {}};
  }
  Requester who = describeRequester(family->pid, own_);
  return {family->pid,         std::move(who.program),
          family->parentPid,   processExecutable(family->parentPid),
          std::move(who.name), std::move(who.command)};
}

}  // namespace cofrix::host

#endif
