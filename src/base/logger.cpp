#include "base/logger.h"

#include <ctime>

namespace cofrix {
namespace {

// Names and error texts in a line may come from anyone: no control
// character reaches the log raw, and a line break inside a line starts an
// indented continuation, never what looks like an entry of its own.
void writeEscaped(std::ostream& out, std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out << "\n  ";
    } else if (c == '\t') {
      out << c;
    } else if (u < 0x20 || u == 0x7f) {
      out << "\\x" << kHex[u >> 4] << kHex[u & 0xf];
    } else {
      out << c;
    }
  }
}

}  // namespace

void Logger::log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  out_ << stamp;
  writeEscaped(out_, line);
  out_ << '\n';
  out_.flush();
}

}  // namespace cofrix
