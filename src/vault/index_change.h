// One change of the metadata index: entries set or removed together. The
// journal records changes in this form, so the loader replays exactly what
// was applied in memory. Every entry names its final value, so replaying a
// change over an index that already holds it changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/metadata.h"

namespace cofrix::vault {

struct IndexChange {
  std::map<std::string, std::optional<FileMeta>> files;  // nothing: removed
  std::map<std::string, std::optional<std::string>> links;
  std::map<std::string, std::optional<LinkState>> linkStates;
  std::map<std::string, std::optional<KeptVersion>> kept;

  bool empty() const {
    return files.empty() && links.empty() && linkStates.empty() && kept.empty();
  }
  // Takes `later`'s entries over this one's.
  void merge(const IndexChange& later);
  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};

// Applies `change` and returns the change that undoes it.
IndexChange applyChange(Metadata& metadata, const IndexChange& change);
// How much encodedSizeBound would move if `change` were applied.
int64_t boundDelta(const Metadata& metadata, const IndexChange& change);

// One journal line, its newline included.
std::string encodeChange(const IndexChange& change);
// A line without its newline.
Result<IndexChange> decodeChange(std::string_view line);

}  // namespace cofrix::vault
