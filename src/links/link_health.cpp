#include "links/link_health.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "base/quote.h"
#include "host/paths.h"
#include "vault/storage.h"

namespace cofrix::links {
namespace {

bool isProtected(const vault::Metadata& index, const std::string& key, const std::string& target) {
  return !target.empty() && index.files.contains(key);
}

bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Another user's entry never stands for this user's file, whatever it
// holds; `cofrix encrypt` refuses to store it.
bool belongsToAnotherUser(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

std::string encryptAdvice(const std::string& hostPath) {
  return "run \"cofrix encrypt " + shownPath(hostPath) + "\"";
}

std::string describe(const host::LinkInspection& found, const std::string& hostPath) {
  if (!found.exists)
    return "the protected link is missing; " + encryptAdvice(hostPath) +
           " to put it back, or \"cofrix encrypt NEWPATH\" where it was moved";
  if (found.isLink)
    return "holds a symbolic link to " + shownPath(found.target) + "; remove it and " +
           encryptAdvice(hostPath);
  return "holds something else than its link; move it away and " + encryptAdvice(hostPath);
}

}  // namespace

std::vector<LinkTrouble> findLinkTrouble(const vault::Metadata& index,
                                         const std::string& mountPoint) {
  std::vector<LinkTrouble> out;
  host::LinkInspector inspector;
  for (const auto& [key, target] : index.links) {
    if (!isProtected(index, key, target)) continue;
    auto hostPath = vault::originalPath(key);
    if (!hostPath) continue;
    auto expected = host::mountedPath(mountPoint, *hostPath);
    auto found = inspector.inspect(*hostPath);
    if (!found) {
      out.push_back({*hostPath, "cannot be inspected: " + found.error().message()});
      continue;
    }
    if (found->isLink && ((expected && found->target == path::clean(*expected)) ||
                          found->target == path::clean(target)))
      continue;
    if (found->exists && belongsToAnotherUser(*hostPath)) {
      out.push_back({*hostPath, "belongs to another user; move it away and " +
                                    encryptAdvice(*hostPath) + " to put the link back"});
      continue;
    }
    if (found->exists && !found->isLink && isRegularFile(*hostPath)) {
      out.push_back({*hostPath, "holds plaintext; " + encryptAdvice(*hostPath)});
      continue;
    }
    out.push_back({*hostPath, describe(*found, *hostPath)});
  }
  return out;
}

size_t countProtectedFiles(const vault::Metadata& index) {
  size_t count = 0;
  for (const auto& [key, target] : index.links)
    if (isProtected(index, key, target)) ++count;
  return count;
}

std::vector<std::string> protectedPaths(const vault::Metadata& index) {
  std::vector<std::string> out;
  for (const auto& [key, target] : index.links) {
    if (!isProtected(index, key, target)) continue;
    if (auto hostPath = vault::originalPath(key)) out.push_back(std::move(*hostPath));
  }
  return out;
}

}  // namespace cofrix::links
