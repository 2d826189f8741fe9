// libfuse's own messages: into the service log line by line, or collected
// while one call fails so that its error can say why.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"

namespace cofrix::fs {

// Routes libfuse's messages to `log` (standard error while there is none).
void routeLibraryLog(Logger* log);
// Stops routing to `log` if it is still the one routed to.
void stopRoutingLibraryLog(Logger* log);

// Collects what libfuse says on this thread while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The last line collected, or `fallback`.
  Error error(std::string_view fallback) const;

 private:
  std::string text_;
};

}  // namespace cofrix::fs
