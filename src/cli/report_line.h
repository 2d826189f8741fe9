// The column layout of the diagnosis reports: a label padded to 14 columns,
// a blank, then the value; a detail joins the value with " — ".
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace cofrix::cli {

void printReportLine(std::ostream& out, std::string_view label, std::string_view value);
std::string withDetail(std::string_view value, std::string_view detail);

}  // namespace cofrix::cli
