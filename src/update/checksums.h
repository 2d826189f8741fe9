// The SHA-256 list of a release's assets ("SHA256SUMS"), and the rule for
// the asset names it may hold.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::update {

// Asset file name → 64 lower-case hexadecimal digits.
using ChecksumMap = std::map<std::string, std::string>;

// Not empty, not ".", no "/".
bool isBareFileName(std::string_view name);
Result<ChecksumMap> parseChecksums(std::string_view text);

}  // namespace cofrix::update
