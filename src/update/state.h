// What the program remembers about updates, in update.json beside the
// default settings file: when it last asked the release server, what it
// found, and which version the user was last notified about.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"

namespace cofrix::update {

inline constexpr size_t kMaxStateFile = 1 << 20;

struct State {
  int64_t version = 1;
  std::optional<WallTime> checkedAt;  // none: never (written as the zero time)
  std::string available;              // a newer version found at checkedAt
  std::string lastNotified;
};

// A missing file gives an error carrying ENOENT.
Result<State> loadState(const std::string& path);
inline constexpr char kStateTempPrefix[] = ".update-";
inline constexpr char kStateTempSuffix[] = ".tmp";
// Atomic: ".update-N.tmp" in the same directory, synced, renamed over `path`.
Result<void> saveState(const std::string& path, State state);
std::string encodeState(const State& state);

}  // namespace cofrix::update
