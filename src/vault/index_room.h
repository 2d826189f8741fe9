// What a vault holds past its metadata index's cap. Files copied into the
// vault by hand can be more than the index holds: the vault still starts,
// serving what fits and leaving the rest out of the index until there is room.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vault/metadata.h"

namespace cofrix::vault {

// Takes the files `added` (in key order) out of `metadata` again, the last
// first, until `bound`, its encodedSizeBound, is within the cap. Returns
// the keys left out, in key order.
std::vector<std::string> leaveOutOverCap(Metadata& metadata, const std::vector<std::string>& added,
                                         size_t& bound);

// The keys of the files stored in the vault that `metadata` does not hold.
Result<std::vector<std::string>> unindexedFiles(const std::string& vault, const Metadata& metadata);

}  // namespace cofrix::vault
