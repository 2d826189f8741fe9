// One change of the metadata index: entries set or removed together. The
// journal records changes in this form, so the loader replays exactly what
// was applied in memory. Every entry names its final value, so replaying a
// change over an index that already holds it changes nothing; only a
// rename's record derives its entries from the index it follows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/metadata.h"

namespace cofrix::vault {

// A rename is saved as one record before the disk move, naming the source
// as it is on disk then: the loader keeps it only when the source's name no
// longer holds that entry. Its entries follow from the index it applies to.
struct Rename {
  std::string from;  // metadata keys
  std::string to;
  bool directory = false;
  uint64_t inode = 0;  // the source's on disk
  friend bool operator==(const Rename&, const Rename&) = default;
};

struct IndexChange {
  std::map<std::string, std::optional<FileMeta>> files;  // nothing: removed
  std::map<std::string, std::optional<std::string>> links;
  std::map<std::string, std::optional<LinkState>> linkStates;
  std::map<std::string, std::optional<KeptVersion>> kept;
  std::optional<Rename> rename;  // the entries are this rename's

  bool empty() const {
    return files.empty() && links.empty() && linkStates.empty() && kept.empty();
  }
  // Takes `later`'s entries over this one's.
  void merge(const IndexChange& later);
  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};

// The entries `rename` moves in `metadata`: a file's (none when the index
// does not know it) replaces the target's; a directory's go below the new name.
// Links keep their keys: a record stays with the name its file was protected under.
IndexChange renameChange(const Metadata& metadata, const Rename& rename);
// Applies `change` and returns the change that undoes it.
IndexChange applyChange(Metadata& metadata, const IndexChange& change);
// How much encodedSizeBound would move if `change` were applied.
int64_t boundDelta(const Metadata& metadata, const IndexChange& change);

// One journal line, its newline included; a rename's line names only the rename.
std::string encodeChange(const IndexChange& change);
// A line without its newline. A rename's entries are left to renameChange.
Result<IndexChange> decodeChange(std::string_view line);

}  // namespace cofrix::vault
