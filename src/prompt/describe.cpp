#include "base/quote.h"
#include "prompt/prompter.h"

namespace cofrix::prompt {
namespace {

// A file name is the caller's to choose: one with a line break, a carriage
// return or an escape sequence could fake lines or the PID of the text, so
// such a path is shown quoted, every such character escaped.
std::string shownPath(const std::string& path) {
  std::string quoted = quote(path);
  if (quoted.size() == path.size() + 2) return path;
  return quoted;
}

}  // namespace

std::string describePrompt(const PromptRequest& request) {
  if (!request.description.empty()) return request.description;
  std::string text = "Authorize " + request.operation + " access to " + shownPath(request.path);
  if (request.pid != 0) text += " (PID " + std::to_string(request.pid) + ")";
  return text;
}

}  // namespace cofrix::prompt
