// Setting an extended attribute on a path, following a symbolic link; the
// call's signature differs between Linux and macOS.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::host {

// Fails with the call's errno.
Result<void> setExtendedAttribute(const std::string& path, const char* name,
                                  std::string_view value);

}  // namespace cofrix::host
