/*
 * Turns counts, sizes and path lists into finished lines of text. Nothing here reads the vault or
 * keeps state: callers pass in what they found, and the functions do not depend on each other. The
 * two that take lists share one limit on entries shown and return no lines for an empty list.
 */
#include "cli/vault_report.h"

#include <cstdio>

#include "base/path.h"
#include "base/quote.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::cli {
namespace {

constexpr size_t kShownUnlinked = 10;
constexpr size_t kIndexWarnPercent = 90;

}  // namespace

std::vector<std::string> unlinkedAdvice(const std::vector<std::string>& hostPaths) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < hostPaths.size() && i < kShownUnlinked; ++i) {
    const std::string shown = shownPath(hostPaths[i]);
    lines.push_back(shown + ": stored without a protected link; run \"cofrix encrypt " + shown +
                    "\" to link it at that path");
  }
  // Twelve paths give ten advice lines and then "and 2 more"; exactly ten give no closing line.
  if (hostPaths.size() > kShownUnlinked)
    lines.push_back("and " + std::to_string(hostPaths.size() - kShownUnlinked) + " more");
  return lines;
}

std::string keptVersionsLine(size_t count) {
  return std::to_string(count) + (count == 1 ? " earlier version" : " earlier versions") +
         " of protected files kept; \"cofrix trash\" lists them";
}

std::string indexUseLine(size_t used) {
  const size_t cap = vault::kMaxMetadataFile;
  // Clamped first, so a bound above the cap still reads 100. Below the cap the division rounds
  // down: 89.9 % shows as 89 and brings no warning yet.
  const size_t percent = used >= cap ? 100 : used * 100 / cap;
  char text[96];
  std::snprintf(text, sizeof text, "%.1f MiB of %zu MiB used (%zu%%)",
                static_cast<double>(used) / (1 << 20), cap >> 20, percent);
  std::string line = text;
  if (percent >= kIndexWarnPercent)
    line += "; nearly full: new protected files will be refused, remove some to make room";
  return line;
}

std::vector<std::string> leftOutLines(const std::string& vault, const std::vector<std::string>& keys) {
  std::vector<std::string> lines;
  if (keys.empty()) return lines;
  lines.push_back(std::to_string(keys.size()) + (keys.size() == 1 ? " stored file" : " stored files") +
                  " left out of the index; remove protected files to make room, then run "
                  "\"cofrix reload\"");
  // The keys lack the vault directory and the suffix, so both are added to give the stored file's
  // path.
  for (size_t i = 0; i < keys.size() && i < kShownUnlinked; ++i)
    lines.push_back(shownPath(path::join(vault, keys[i]) + std::string(vault::kEncryptedSuffix)));
  if (keys.size() > kShownUnlinked)
    lines.push_back("and " + std::to_string(keys.size() - kShownUnlinked) + " more");
  return lines;
}

}  // namespace cofrix::cli
