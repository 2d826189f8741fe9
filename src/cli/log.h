// What the other commands show of the access log.
#pragma once

#include <cstdint>
#include <string>

namespace cofrix::cli {

// "3 refused authorizations in the last 24 h — cofrix log --refused", or
// empty when there were none (or the log cannot be read). A request counts
// once, by how it ended: a mistyped passphrase then typed right is none.
std::string recentRefusalsLine(const std::string& settingsPath);
// The access log's path and the size of its files, as doctor reports it.
std::string accessLogSummary(const std::string& settingsPath);

}  // namespace cofrix::cli
