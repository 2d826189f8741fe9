// Runs a program to its end and collects what it wrote: for tests that
// look at a command's exit code and output.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

namespace cofrix::testing {

struct Collected {
  int code = -1;  // -1 when it could not be started or waited for
  std::string out, err;
};

inline Collected runCollected(std::vector<std::string> argv, std::string directory = "") {
  SubprocessOptions options;
  options.argv = std::move(argv);
  options.directory = std::move(directory);
  auto child = Subprocess::start(Context::background(), std::move(options));
  if (!child) return {};
  auto status = child->wait();
  if (!status) return {};
  return {status->code, status->output, status->error};
}

}  // namespace cofrix::testing
