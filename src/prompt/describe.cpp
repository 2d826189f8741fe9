#include "base/quote.h"
#include "prompt/prompter.h"

namespace cofrix::prompt {

std::string describePrompt(const PromptRequest& request) {
  std::string text = request.notice.empty() ? "" : request.notice + " ";
  if (!request.description.empty()) return text + request.description;
  text += "Authorize " + request.operation + " access to " + shownPath(request.path);
  // The program, so that the user need not look the PID up: a program of
  // the same name elsewhere shows up as what it is.
  if (!request.program.empty()) text += " by " + shownPath(request.program);
  if (request.pid != 0) text += " (PID " + std::to_string(request.pid) + ")";
  if (!request.covers.empty()) text += ". " + request.covers;
  return text;
}

}  // namespace cofrix::prompt
