// The service log: lines on standard error, each preceded by the local date
// and time ("2026/12/15 13:04:05 "), no level. Only the service logs.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace cofrix {

class Logger {
 public:
  explicit Logger(std::ostream& out) : out_(out) {}
  void log(std::string_view line);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

}  // namespace cofrix
