// cofrix passwd: a new passphrase for the same identity.
#include "cli/commands.h"
#include "cli/settings.h"
#include "prompters/prompters.h"
#include "vault/config.h"

namespace cofrix::cli {

// The settings are loaded before the prompter is made, so a bad configuration fails without asking
// for anything. TRY returns on each failure, so the message appears only once changePassphrase has
// succeeded.
Result<void> runPasswd(const std::vector<std::string>& args, Streams io) {
  CommonAndPromptFlags f = TRY(parseCommonAndPromptFlags("passwd", args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  auto prompter = TRY(prompt::newPrompter(f.prompt.mode, f.prompt.pinentry));
  TRY(vault::changePassphrase(Context::background(), settings.vault(), *prompter));
  io.out << "Passphrase changed\n";
  return {};
}

}  // namespace cofrix::cli
