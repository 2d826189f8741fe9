// The program's spine: the dispatch of the command word to its runner.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace cofrix::cli {

// The usage text, without a final newline.
std::string usageText();

Result<void> runCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the program and returns its exit status.
int programMain(int argc, char** argv);

}  // namespace cofrix::cli
