// What the vault keeps that no link leads to any more: the encrypted files
// of protected links missing from their place, and earlier versions that
// new contents replaced. Told from the index and the host alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "vault/metadata.h"

namespace cofrix::links {

struct KeptItem {
  enum class Kind { kMissingLink, kEarlierVersion };
  Kind kind = Kind::kMissingLink;
  std::string id;        // an earlier version's; empty for a missing link
  std::string hostPath;  // where the file was protected
  int64_t since = 0;     // missing since, or kept at (0: not seen missing yet)
  int64_t deleteAt = 0;  // 0: kept until the user decides
};

// When the service deletes the kept file of the missing link `key`: its
// retention ends while the link's directory is the one it was seen in;
// 0 when it is kept until the user decides.
int64_t missingLinkDeletionTime(const vault::Metadata& index, const std::string& key,
                                const std::string& hostPath, Duration retention);

// Missing links first, by path; then earlier versions, oldest first.
std::vector<KeptItem> keptItems(const vault::Metadata& index, Duration retention);

}  // namespace cofrix::links
