// Which passphrase dialog a process without a terminal can show where there
// is no osascript: the program COFRIX_ASKPASS names, else zenity in a
// graphical session. The prompter and the capability report both ask here,
// so they never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cofrix::prompt {

struct DialogChoice {
  enum class Program { kNone, kAskpass, kZenity };
  Program program = Program::kNone;
  std::string path;    // the chosen program
  std::string detail;  // what is used, or why no dialog can be shown
};

// `askpass` is COFRIX_ASKPASS ("" when unset), `graphical` whether DISPLAY or
// WAYLAND_DISPLAY is set, `zenity` where zenity is, if anywhere.
DialogChoice chooseDialog(std::string_view askpass, bool graphical,
                          const std::optional<std::string>& zenity);
// The same for this process's environment and PATH.
DialogChoice chooseDialogHere();

}  // namespace cofrix::prompt
