/*
 * Formats report lines: labels are padded to 14 bytes, longer ones stay whole, and a dash appears
 * only before a non-empty detail.
 */
#include "cli/report_line.h"

namespace cofrix::cli {

void printReportLine(std::ostream& out, std::string_view label, std::string_view value) {
  std::string padded(label);
  if (padded.size() < 14) padded.resize(14, ' ');
  out << padded << ' ' << value << '\n';
}

std::string withDetail(std::string_view value, std::string_view detail) {
  std::string text(value);
  if (!detail.empty()) text.append(" \u2014 ").append(detail);
  return text;
}

}  // namespace cofrix::cli
