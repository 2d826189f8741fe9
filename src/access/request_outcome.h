// How the requests behind the access log's records ended. A mistyped
// passphrase is asked again at once, so one request can leave several
// records: the prompted decisions of one process on one path and operation
// that follow a wrong passphrase, up to kPassphraseAttempts in all. Only
// the last of them tells how the request ended.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "access/access_log_reader.h"

namespace cofrix::access {

// For each record, oldest first: a refusal that ended its request (not a
// wrong passphrase that was asked again).
std::vector<bool> endedRefused(std::span<const StoredRecord> records);

}  // namespace cofrix::access
