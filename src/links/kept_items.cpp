/*
 * Works out what the vault still holds for paths without their link, reading the index and the
 * host and changing neither. keptItems first walks the recorded links, keeping those with a stored
 * file and nothing at the host path, and asks missingLinkDeletionTime for each deadline. It then
 * adds the replaced versions, sorted by age.
 */
#include "links/kept_items.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/path.h"
#include "host/paths.h"
#include "vault/virtual_path.h"

namespace cofrix::links {
int64_t missingLinkDeletionTime(const vault::Metadata& index, const std::string& key,
                                const std::string& hostPath, Duration retention) {
  auto state = index.linkStates.find(key);
  if (state == index.linkStates.end() || state->second.missingSince == 0) return 0;
  struct stat dir;
  // A parent directory that was replaced or is not mounted has another device or inode, so the
  // absence seen there proves nothing and no deadline applies.
  if (::stat(path::dir(hostPath).c_str(), &dir) != 0 ||
      state->second.dev != static_cast<uint64_t>(dir.st_dev) ||
      state->second.ino != static_cast<uint64_t>(dir.st_ino))
    return 0;
  return state->second.missingSince + retention.count();
}

std::vector<KeptItem> keptItems(const vault::Metadata& index, Duration retention) {
  std::vector<KeptItem> out;
  host::LinkInspector inspector;
  for (const auto& [key, target] : index.links) {
    if (target.empty() || !index.files.contains(key)) continue;
    auto hostPath = vault::originalPath(key);
    if (!hostPath) continue;
    auto found = inspector.inspect(*hostPath);
    // A failed inspection is not proof that the link is missing, so the item is left out.
    if (!found || found->exists) continue;
    auto state = index.linkStates.find(key);
    const int64_t since = state == index.linkStates.end() ? 0 : state->second.missingSince;
    out.push_back({KeptItem::Kind::kMissingLink, "", *hostPath, since,
                   missingLinkDeletionTime(index, key, *hostPath, retention)});
  }
  std::vector<KeptItem> versions;
  for (const auto& [id, kept] : index.kept) {
    auto hostPath = vault::originalPath(kept.key);
    if (!hostPath) continue;
    // Kept at 1000 with a retention of 600, a version is due at 1600.
    versions.push_back({KeptItem::Kind::kEarlierVersion, id, *hostPath, kept.keptAt,
                        kept.keptAt + retention.count()});
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const KeptItem& a, const KeptItem& b) { return a.since < b.since; });
  out.insert(out.end(), versions.begin(), versions.end());
  return out;
}

}  // namespace cofrix::links
