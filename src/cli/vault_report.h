// What status and doctor say of stored files that no link leads to, and of
// earlier versions being kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cofrix::cli {

// One line per file (the first few), with what links it at its path.
std::vector<std::string> unlinkedAdvice(const std::vector<std::string>& hostPaths);
std::string keptVersionsLine(size_t count);

}  // namespace cofrix::cli
