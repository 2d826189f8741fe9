#include "base/quote.h"
#include "prompt/prompter.h"

namespace cofrix::prompt {

std::string describeRequester(const PromptRequest& request) {
  const std::string pid = std::to_string(request.pid);
  if (request.pid == 0) return request.program.empty() ? "" : " by " + shownPath(request.program);
  // Its own commands cofrix names as such; only the service's look at the
  // executable vouches for that.
  if (!request.command.empty()) return " by cofrix " + request.command + " (PID " + pid + ")";
  // The program, so that the user need not look the PID up: a program of
  // the same name elsewhere shows up as what it is.
  if (!request.program.empty()) return " by " + shownPath(request.program) + " (PID " + pid + ")";
  // Hidden (or gone): the name it gives itself is a claim, and says so.
  if (request.name.empty()) return " by an unidentified program (PID " + pid + ")";
  return " by an unidentified program (name " + quote(request.name) + ", PID " + pid + ")";
}

std::string describePrompt(const PromptRequest& request) {
  std::string text = request.notice.empty() ? "" : request.notice + " ";
  if (!request.description.empty()) return text + request.description;
  text += "Authorize " + request.operation + " access to " + shownPath(request.path);
  text += describeRequester(request);
  if (!request.covers.empty()) text += ". " + request.covers;
  return text;
}

}  // namespace cofrix::prompt
