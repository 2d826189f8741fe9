#include "access/request_outcome.h"

#include <map>
#include <string>
#include <tuple>

namespace cofrix::access {
namespace {

using RequestKey = std::tuple<uint32_t, std::string, std::string>;

// A request whose last answer was a wrong passphrase, asked again.
struct Retrying {
  size_t last = 0;  // the index of that answer
  int attempts = 0;
};

}  // namespace

std::vector<bool> endedRefused(std::span<const StoredRecord> records) {
  std::vector<bool> ended(records.size(), false);
  std::map<RequestKey, Retrying> retrying;
  for (size_t i = 0; i < records.size(); ++i) {
    const AccessRecord& r = records[i].record;
    const RequestKey key{r.pid, r.path, r.operation};
    int attempts = 1;
    if (auto open = retrying.find(key); open != retrying.end()) {
      // Asked again: the earlier answer did not end the request.
      if (isPrompted(r.decision)) {
        ended[open->second.last] = false;
        attempts = open->second.attempts + 1;
      }
      retrying.erase(open);
    }
    ended[i] = isRefusal(r.decision);
    if (r.decision == Decision::kWrongPassphrase && attempts < kPassphraseAttempts)
      retrying.insert_or_assign(key, Retrying{i, attempts});
  }
  return ended;
}

}  // namespace cofrix::access
