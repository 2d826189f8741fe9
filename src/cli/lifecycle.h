// Shared checks of the mount lifecycle, for every command that needs the
// service's mount or must keep its paths apart from it.
#pragma once

#include <string>

#include "base/error.h"

namespace cofrix::cli {

// Success only for a healthy mount; otherwise advice on what to run.
Result<void> requireHealthyMount(const std::string& mountPoint);
// Whether `path` (its last element unresolved) is `directory` or lies below it.
Result<bool> pathsOverlap(const std::string& directory, const std::string& path);
// The seven lines given when the service started but its mount never became healthy.
Error notReadyAdvice(const Error& waitError, const std::string& settingsPath);

}  // namespace cofrix::cli
