#include "cli/service_prompter.h"

#include "prompt/prompters.h"
#include "touchid/store.h"

namespace cofrix::cli {

Result<std::shared_ptr<prompt::Prompter>> newServicePrompter(const Settings& settings) {
  if (settings.touchID()) {
    // The Touch ID helper prompter needs a biometric store, which this
    // platform does not have; say so rather than fall back silently.
    TRY(touchid::requireTouchIDAvailable());
  }
  return std::shared_ptr<prompt::Prompter>(TRY(prompt::newNativePrompter()));
}

}  // namespace cofrix::cli
