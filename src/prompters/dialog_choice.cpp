/*
 * Splits the choice in two: chooseDialogHere gathers the environment and the zenity path, and
 * chooseDialog decides from its arguments, looking up only the askpass program itself. A kNone
 * result carries its reason in detail, which newNativePrompter returns as the error.
 */
#include "prompters/dialog_choice.h"

#include <cstdlib>

#include "base/graphical_session.h"
#include "base/quote.h"
#include "base/subprocess.h"

namespace cofrix::prompt {
DialogChoice chooseDialog(std::string_view askpass, bool graphical,
                          const std::optional<std::string>& zenity) {
  using enum DialogChoice::Program;
  // A non-empty askpass settles it: a bad one gives kNone even where zenity exists, and a good one
  // needs no graphical session.
  if (!askpass.empty()) {
    auto path = lookPath(askpass);
    if (!path || !isExecutableFile(*path))
      return {kNone, "",
              "COFRIX_ASKPASS names " + quote(askpass) + ", which is not an executable program"};
    return {kAskpass, *path, "passphrase dialog through $COFRIX_ASKPASS"};
  }
  if (!graphical)
    return {kNone, "",
            "a graphical passphrase dialog needs a graphical session (DISPLAY or "
            "WAYLAND_DISPLAY) with zenity, or COFRIX_ASKPASS naming an askpass program"};
  if (!zenity)
    return {kNone, "",
            "a graphical passphrase dialog needs zenity (apt install zenity) or COFRIX_ASKPASS"};
  return {kZenity, *zenity, "passphrase dialog through zenity"};
}

DialogChoice chooseDialogHere() {
  const char* askpass = std::getenv("COFRIX_ASKPASS");
  std::optional<std::string> zenity;
  if (auto found = lookPath("zenity")) zenity = *found;
  // An unset variable becomes "", so set but empty counts the same.
  return chooseDialog(askpass ? askpass : "", inGraphicalSession(), zenity);
}

}  // namespace cofrix::prompt
