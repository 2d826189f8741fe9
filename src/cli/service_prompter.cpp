#include "cli/service_prompter.h"

#include "prompt/prompters.h"
#include "touchid/helper_prompter.h"
#include "touchid/store.h"

namespace cofrix::cli {

Result<std::shared_ptr<prompt::Prompter>> newServicePrompter(const Settings& settings) {
  if (settings.touchID()) {
    // Where there is no biometric store every helper would fail; say so at
    // start rather than fall back to the passphrase silently.
    TRY(touchid::requireTouchIDAvailable());
    return std::shared_ptr<prompt::Prompter>(TRY(touchid::newTouchIDServicePrompter(settings.vault())));
  }
  return std::shared_ptr<prompt::Prompter>(TRY(prompt::newNativePrompter()));
}

}  // namespace cofrix::cli
