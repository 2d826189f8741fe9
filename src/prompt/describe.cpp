#include "base/quote.h"
#include "prompt/prompter.h"

namespace cofrix::prompt {

std::string describePrompt(const PromptRequest& request) {
  if (!request.description.empty()) return request.description;
  std::string text = "Authorize " + request.operation + " access to " + shownPath(request.path);
  if (request.pid != 0) text += " (PID " + std::to_string(request.pid) + ")";
  return text;
}

}  // namespace cofrix::prompt
