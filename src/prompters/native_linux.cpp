// The background dialog where there is no osascript: an askpass program
// named by COFRIX_ASKPASS, else zenity in a graphical session.
#ifndef __APPLE__

#include "prompters/dialog.h"
#include "prompters/dialog_choice.h"
#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

// zenity unescapes backslash sequences in its text and takes "_" as a
// keyboard-shortcut marker; doubling both shows the text as it is.
std::string zenityText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '_') out += c;
    out += c;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Prompter>> newNativePrompter() {
  DialogChoice choice = chooseDialogHere();
  switch (choice.program) {
    case DialogChoice::Program::kAskpass:
      return std::make_unique<DialogPrompter>(
          DialogPrompter::Program{{choice.path}, nullptr, /*exitOneCancels=*/true});
    case DialogChoice::Program::kZenity:
      return std::make_unique<DialogPrompter>(DialogPrompter::Program{
          {choice.path, "--entry", "--hide-text", "--title", "cofrix", "--text"}, zenityText,
          /*exitOneCancels=*/true});
    case DialogChoice::Program::kNone:
      break;
  }
  return fail(choice.detail);
}

}  // namespace cofrix::prompt

#endif
