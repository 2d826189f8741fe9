#include "cli/vault_report.h"

#include "base/quote.h"

namespace cofrix::cli {
namespace {

constexpr size_t kShownUnlinked = 10;

}  // namespace

std::vector<std::string> unlinkedAdvice(const std::vector<std::string>& hostPaths) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < hostPaths.size() && i < kShownUnlinked; ++i) {
    const std::string shown = shownPath(hostPaths[i]);
    lines.push_back(shown + ": stored without a protected link; run \"cofrix encrypt " + shown +
                    "\" to link it at that path");
  }
  if (hostPaths.size() > kShownUnlinked)
    lines.push_back("and " + std::to_string(hostPaths.size() - kShownUnlinked) + " more");
  return lines;
}

std::string keptVersionsLine(size_t count) {
  return std::to_string(count) + (count == 1 ? " earlier version" : " earlier versions") +
         " of protected files kept; \"cofrix trash\" lists them";
}

}  // namespace cofrix::cli
