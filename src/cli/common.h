// What every command shares: its output streams, the common flags, and
// errors made of lines of advice.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace cofrix::cli {

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

struct CommonFlags {
  std::string configPath;
};

struct PromptFlags {
  std::string mode;
  std::string pinentry;
};

// Defines --config; fails only when the default settings path is unknown.
Result<void> addCommonFlags(FlagSet& flags, CommonFlags& common);
void addPromptFlags(FlagSet& flags, PromptFlags& prompt);
// For commands whose only flag is --config: the settings path.
Result<std::string> parseCommonOnlyFlags(const std::string& command,
                                         const std::vector<std::string>& args, std::ostream& err);
struct CommonAndPromptFlags {
  CommonFlags common;
  PromptFlags prompt;
};
// For commands whose flags are --config and the prompter's.
Result<CommonAndPromptFlags> parseCommonAndPromptFlags(const std::string& command,
                                                       const std::vector<std::string>& args,
                                                       std::ostream& err);

// Several lines of advice; printed by the program entry as that many lines.
Error actionableError(const std::vector<std::string>& lines);

}  // namespace cofrix::cli
