#include "base/logger.h"

#include <ctime>

namespace cofrix {

void Logger::log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::lock_guard lock(mu_);
  out_ << stamp << line;
  if (line.empty() || line.back() != '\n') out_ << '\n';
  out_.flush();
}

}  // namespace cofrix
