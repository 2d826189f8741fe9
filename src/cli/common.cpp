/*
 * Holds the flag definitions that commands share and the parsing sequence around them: add the
 * flags, parse, then refuse leftover words. The flag set is given pointers into the caller's
 * structs, so these must stay alive and in place until parsing is over.
 */
#include "cli/common.h"

#include "cli/settings.h"

namespace cofrix::cli {

Result<void> addCommonFlags(FlagSet& flags, CommonFlags& common) {
  // Looked up before parsing, so an unknown default path fails the command even if --config is
  // given.
  std::string defaultPath = TRY(defaultSettingsPath());
  flags.stringFlag(&common.configPath, "config", defaultPath, "path to the cofrix settings file");
  return {};
}

void addPromptFlags(FlagSet& flags, PromptFlags& prompt) {
  flags.stringFlag(&prompt.mode, "prompt", "auto",
                   "prompt backend: \"tty\", \"native\", \"pinentry\", or \"auto\"");
  flags.stringFlag(&prompt.pinentry, "pinentry", "", "path to an optional pinentry executable");
}

Result<std::string> parseCommonOnlyFlags(const std::string& command,
                                         const std::vector<std::string>& args, std::ostream& err) {
  FlagSet flags(command, err);
  CommonFlags common;
  TRY(addCommonFlags(flags, common));
  TRY(flags.parse(args));
  // Must follow parse, which separates the flags from the remaining words.
  if (!flags.args().empty()) return fail("usage: cofrix " + command + " [options]");
  return common.configPath;
}

Result<CommonAndPromptFlags> parseCommonAndPromptFlags(const std::string& command,
                                                       const std::vector<std::string>& args,
                                                       std::ostream& err) {
  FlagSet flags(command, err);
  CommonAndPromptFlags f;
  TRY(addCommonFlags(flags, f.common));
  addPromptFlags(flags, f.prompt);
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix " + command + " [options]");
  return f;
}

Error actionableError(const std::vector<std::string>& lines) {
  std::string message;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines, not after the last: {"a", "b"} becomes "a\nb", and programMain
    // ends the message itself.
    if (i) message += '\n';
    message += lines[i];
  }
  return Error(std::move(message));
}

}  // namespace cofrix::cli
