// Release versions: Semantic Versioning 2.0.0, optionally written with a
// leading "v". Build metadata is checked and then dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;  // empty when there is none
};

// "1.2.3" or "1.2.3-rc.1" from " v1.2.3-rc.1+build ".
Result<std::string> normalizeVersion(std::string_view text);
// Whether a orders strictly after b.
Result<bool> isNewer(std::string_view a, std::string_view b);

// The steps, for their tests. `text` has no leading "v".
Result<Version> parseVersion(std::string_view text);
Result<void> validateVersionIdentifiers(std::string_view text, bool leadingZeroRule);
int compareVersion(const Version& a, const Version& b);
int comparePrerelease(std::string_view a, std::string_view b);

}  // namespace cofrix::update
