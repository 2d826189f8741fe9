/*
 * Compares each recorded link with what stands at its host path and words the advice for the user.
 * findLinkTrouble takes one index entry at a time through ordered checks, and the first that
 * applies decides the message; the describe helpers only build text. The other listings read the
 * index alone and share the isProtected test, except unlinkedFiles, which starts from the stored
 * files instead.
 */
#include "links/link_health.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "base/quote.h"
#include "base/wall_time.h"
#include "host/paths.h"
#include "links/kept_items.h"
#include "vault/storage.h"

namespace cofrix::links {
namespace {

// An empty target counts as no link, and a link without a stored file has nothing to protect.
bool isProtected(const vault::Metadata& index, const std::string& key, const std::string& target) {
  return !target.empty() && index.files.contains(key);
}

// Uses lstat, so a symbolic link to a regular file is not taken for plaintext.
bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Another user's entry never stands for this user's file, whatever it
// holds; `cofrix encrypt` refuses to store it.
bool belongsToAnotherUser(const std::string& p) {
  // The owner is that of the entry itself, not of a link's target. A failed lstat gives false,
  // leaving the later checks to decide.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

std::string encryptAdvice(const std::string& hostPath) {
  return "run \"cofrix encrypt " + shownPath(hostPath) + "\"";
}

std::string trashAdvice(const std::string& hostPath) {
  return "\"cofrix trash restore " + shownPath(hostPath) + " [NEWPATH]\" to put it back";
}

// The link is gone from its place: what is kept, until when, and what works.
std::string describeMissing(const vault::Metadata& index, const std::string& key,
                            const std::string& hostPath, Duration retention) {
  // Tested first because without the directory the link cannot be put back at its old path, and
  // missingLinkDeletionTime would give no date either.
  struct stat dir;
  if (::stat(path::dir(hostPath).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
    return "its directory is gone (moved, deleted or not mounted); the encrypted file is kept: "
           "run \"cofrix encrypt NEWPATH\" where the link was moved, or " +
           trashAdvice(hostPath);
  std::string kept = "the encrypted file is kept";
  // Zero means no deadline, so the sentence then names no time.
  if (const int64_t until = missingLinkDeletionTime(index, key, hostPath, retention); until != 0)
    kept += " until " + formatLocalMinute(until);
  return "the protected link is missing; " + kept + ": run \"cofrix encrypt NEWPATH\" where it was "
         "moved, " + trashAdvice(hostPath) + ", or \"cofrix trash delete " + shownPath(hostPath) +
         "\" to delete it now";
}

std::string describe(const host::LinkInspection& found, const std::string& hostPath) {
  if (found.isLink)
    return "holds a symbolic link to " + shownPath(found.target) + "; remove it and " +
           encryptAdvice(hostPath);
  return "holds something else than its link; move it away and " + encryptAdvice(hostPath);
}

}  // namespace

std::vector<LinkTrouble> findLinkTrouble(const vault::Metadata& index,
                                         const std::string& mountPoint, Duration retention) {
  std::vector<LinkTrouble> out;
  host::LinkInspector inspector;
  for (const auto& [key, target] : index.links) {
    if (!isProtected(index, key, target)) continue;
    auto hostPath = vault::originalPath(key);
    if (!hostPath) continue;
    auto expected = host::mountedPath(mountPoint, *hostPath);
    auto found = inspector.inspect(*hostPath);
    // Unlike keptItems, which skips such a path, this reports it, since the state of the link is
    // unknown.
    if (!found) {
      out.push_back({*hostPath, "cannot be inspected: " + found.error().message()});
      continue;
    }
    // Either target is accepted, so links made for an earlier mount point stay healthy after it
    // changes. When no expected path can be formed, only the recorded target can match.
    if (found->isLink && ((expected && found->target == path::clean(*expected)) ||
                          found->target == path::clean(target)))
      continue;
    // Must come before the plaintext check: otherwise another user's regular file would be
    // reported as this user's plaintext, with advice to encrypt it.
    if (found->exists && belongsToAnotherUser(*hostPath)) {
      out.push_back({*hostPath, "belongs to another user; move it away and " +
                                    encryptAdvice(*hostPath) + " to put the link back"});
      continue;
    }
    if (found->exists && !found->isLink && isRegularFile(*hostPath)) {
      out.push_back({*hostPath, "holds plaintext; " + encryptAdvice(*hostPath)});
      continue;
    }
    if (!found->exists) {
      out.push_back({*hostPath, describeMissing(index, key, *hostPath, retention)});
      continue;
    }
    // What is left is a link to somewhere else or an entry such as a directory; describe tells the
    // two apart.
    out.push_back({*hostPath, describe(*found, *hostPath)});
  }
  return out;
}

std::vector<std::string> unlinkedFiles(const vault::Metadata& index) {
  std::vector<std::string> out;
  for (const auto& [key, meta] : index.files) {
    auto link = index.links.find(key);
    // A key absent from the links and one with an empty target are treated alike.
    if (link != index.links.end() && !link->second.empty()) continue;
    if (auto hostPath = vault::originalPath(key)) out.push_back(std::move(*hostPath));
  }
  return out;
}

// Counts without resolving host paths, so the result can exceed the size of protectedPaths, which
// drops keys that originalPath cannot turn into one.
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
