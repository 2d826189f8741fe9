// cofrix passwd: a new passphrase for the same identity.
#include "cli/commands.h"
#include "cli/settings.h"
#include "prompt/prompters.h"
#include "vault/config.h"

namespace cofrix::cli {

Result<void> runPasswd(const std::vector<std::string>& args, Streams io) {
  FlagSet flags("passwd", io.err);
  CommonFlags common;
  PromptFlags promptFlags;
  TRY(addCommonFlags(flags, common));
  addPromptFlags(flags, promptFlags);
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix passwd [options]");
  Settings settings = TRY(loadSettings(common.configPath));
  auto prompter = TRY(prompt::newPrompter(promptFlags.mode, promptFlags.pinentry));
  TRY(vault::changePassphrase(Context::background(), settings.vault(), *prompter));
  io.out << "Passphrase changed\n";
  return {};
}

}  // namespace cofrix::cli
