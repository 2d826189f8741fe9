// A desktop notification: notify-send in a graphical session (osascript's
// display notification on macOS), given a few seconds to finish.
#pragma once

#include <string>

#include "base/error.h"

namespace cofrix {

Result<void> showDesktopNotification(const std::string& title, const std::string& body);

}  // namespace cofrix
