#include "cli/service_identity.h"

#include "prompters/prompters.h"
#include "touchid/helper_prompter.h"
#include "touchid/store.h"
#include "vault/config.h"

namespace cofrix::cli {

Result<std::shared_ptr<prompt::IdentitySource>> newServiceIdentitySource(const Settings& settings) {
  if (settings.touchID()) {
    // Where there is no biometric store every helper would fail; say so at
    // start rather than fall back to the passphrase silently.
    TRY(touchid::requireTouchIDAvailable());
    return std::shared_ptr<prompt::IdentitySource>(
        TRY(touchid::newTouchIDServicePrompter(settings.vault())));
  }
  std::shared_ptr<prompt::Prompter> dialog = TRY(prompt::newNativePrompter());
  return std::shared_ptr<prompt::IdentitySource>(
      TRY(vault::PassphraseIdentitySource::load(settings.vault(), std::move(dialog))));
}

}  // namespace cofrix::cli
