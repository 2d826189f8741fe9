// The desktop notification of a newly found release.
#include "base/desktop_notification.h"
#include "update/monitor.h"

namespace cofrix::update {

Result<void> notifyPlatformUpdate(const std::string& version) {
  return showDesktopNotification("Cofrix update available",
                                 "Version " + version + " is ready. Run cofrix update.");
}

}  // namespace cofrix::update
