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
// How much of its cap the metadata index uses (`used`: its size bound),
// with a warning from 90 %.
std::string indexUseLine(size_t used);
// The stored files the index has no room for (the first few, by their
// path in `vault`), and what to do.
std::vector<std::string> leftOutLines(const std::string& vault, const std::vector<std::string>& keys);

}  // namespace cofrix::cli
