/*
 * Converts stored encrypted files back to plaintext at their host paths, one file at a time under
 * a single authorization. Both entry points take the namespace lock, pick records and hand them to
 * unprotectRecords, which collects a result per file, so one failure does not stop the rest.
 * Within a file the order is fixed: decrypt, inspect the destination, write the plaintext, sweep
 * old staging, drop the index entries, remove the encrypted file. A failure before the index
 * change leaves the encrypted copy and its entries as they were.
 */
#include "links/unprotect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/directory.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/quote.h"
#include "host/paths.h"
#include "links/owned_staging.h"
#include "links/plaintext_install.h"
#include "links/source_file.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::links {
namespace {

Error preserved(std::string_view what) { return Error(std::string(what) + "; encrypted data was preserved"); }

// Decides from what is at the host path now whether plaintext may go there, and changes nothing
// itself. Accepted are the recorded link, a file that already holds these bytes, a path whose
// directory is gone, and, when no link was recorded, a free name.
Result<DestinationPlan> inspectUnprotectDestination(const vault::Storage& storage,
                                                    const std::string& hostPath,
                                                    const std::string& recordedLink,
                                                    std::span<const uint8_t> plaintext) {
  const host::LinkInspection found = TRY(host::inspectProtectedLink(hostPath));
  const std::string expected = recordedLink.empty() ? "" : path::clean(recordedLink);
  if (found.exists && found.isLink) {
    // With no recorded link there is nothing to compare with, so any link found here is refused.
    if (!expected.empty() && found.target == expected)
      return DestinationPlan{false, expected, false, false};
    return fail(preserved("pathname is not the registered cofrix link"));
  }
  if (found.exists) {
    auto existing = readSourceFile(hostPath, storage.maxFileSize());
    if (!existing) return failWrap("inspect existing plaintext destination", existing.error());
    // The four-iterator form compares lengths too, so a file that is only the start of the
    // plaintext counts as different.
    if (std::equal(existing->bytes.begin(), existing->bytes.end(), plaintext.begin(), plaintext.end()))
      return DestinationPlan{false, "", true, false};
    return fail(preserved("pathname contains different plaintext"));
  }
  struct stat parent;
  if (::stat(path::dir(hostPath).c_str(), &parent) != 0) {
    // The link went with its directory (a home or project removed): nothing
    // there to conflict with, so the directories are made again.
    if (errno == ENOENT) return DestinationPlan{true, "", false, true};
    return failWrap("inspect destination directory",
                    Error::fromErrno(errno, "stat " + path::dir(hostPath)));
  }
  if (!S_ISDIR(parent.st_mode)) return fail("plaintext destination parent is not a directory");
  // The directory is there but its link is not, so the link was removed or moved on its own. That
  // is refused, unlike a link that vanished along with its directory.
  if (!expected.empty()) return fail(preserved("the registered protected link is missing"));
  return DestinationPlan{true, "", false, false};
}

// Applies the undo that changeIndex returned for the removal, bringing both entries back.
Result<void> restoreUnprotectMetadata(vault::Storage& storage, const vault::IndexChange& undo) {
  auto saved = storage.changeIndex(undo);
  if (!saved) return failWrap("restore metadata after encrypted-file removal failed", saved.error());
  return {};
}

// When removed is false, error is set on every path; unprotectOne dereferences it on that ground.
struct Removal {
  bool removed = false;
  std::optional<Error> error;  // the failure, or when removed the clean-up warning
};

// The index entries go (and are saved) before the encrypted file does, and
// come back if it cannot be removed.
Removal removeMaterializedCiphertext(vault::Storage& storage, const std::string& entry) {
  const std::string key = vault::metadataKey(entry);
  vault::IndexChange entries;
  // An empty optional marks the key for removal. Both maps go in one change, so a single undo
  // covers them.
  entries.files[key] = std::nullopt;
  entries.links[key] = std::nullopt;
  auto undo = storage.changeIndex(entries);
  if (!undo) return {false, Error::wrap("prepare encrypted metadata removal", undo.error())};
  auto removed = storage.removeEncryptedFile(entry);
  if (!removed) {
    Error removal = Error::wrap("remove encrypted file", removed.error());
    auto restored = restoreUnprotectMetadata(storage, *undo);
    // If the entries cannot be put back either, both errors are reported, the removal's first.
    return {false, restored ? removal : Error::join({removal, restored.error()})};
  }
  // Success may itself carry an error: the encrypted file is gone, but something after that
  // failed. It is passed on as a warning.
  if (*removed) return {true, *removed};
  return {true, std::nullopt};
}

// Under the instance lock no other run of this user's is live, so every
// unprotect staging directory this user made beside the file is what a
// killed run left. Those that hold this file's plaintext or the start of it
// (a write cut short; the whole is at its path now), its old link, or
// nothing go; anything else stays for the user.
void removeStaleStaging(const std::string& hostPath, std::span<const uint8_t> plaintext,
                        const std::string& recordedLink) {
  (void)sweepOwnedStaging(
      hostPath, kUnprotectStagingPrefix, "plaintext", true,
      [&](int dirFd, const std::string& name, const std::string& shown, const struct stat& st) {
        if (S_ISLNK(st.st_mode)) {
          // Returning false keeps the entry. Without a recorded link, no link can be recognised as
          // this file's.
          if (recordedLink.empty()) return false;
          // The link was made for the host path's directory, not the staging one.
          auto link = host::inspectProtectedLinkAt(dirFd, name, shown, path::dir(hostPath));
          return link && link->isLink && link->target == path::clean(recordedLink);
        }
        auto copy = readSourceFileAt(dirFd, name, shown, static_cast<int64_t>(plaintext.size()));
        // The three-iterator form accepts a prefix: for plaintext "abcdef", copies "abc" and ""
        // match, "abx" does not. It reads as many plaintext bytes as the copy has, hence the size
        // limit passed to the read above.
        return copy && std::equal(copy->bytes.begin(), copy->bytes.end(), plaintext.begin());
      });
}

// At most one is set. Neither means the file was converted with nothing to report.
struct FileOutcome {
  std::optional<Error> warning, failure;
};

// Runs the whole sequence for one file. If a run stops after the plaintext is written but before
// removal, the next one finds identical bytes at the path, skips the write and goes on to the
// removal.
FileOutcome unprotectOne(vault::Storage& storage, const vault::LinkRecord& record,
                         const std::string& hostPath, const age::X25519Identity& identity) {
  auto plaintext = storage.decryptFileWithIdentity(record.relative, identity);
  if (!plaintext) return {std::nullopt, plaintext.error()};
  // Mode and mtime are fetched here because the file's index entry is dropped further down.
  const vault::FileMeta meta = storage.fileMeta(record.relative, nullptr);
  auto plan = inspectUnprotectDestination(storage, hostPath, record.linkTarget, plaintext->span());
  if (!plan) return {std::nullopt, plan.error()};
  if (!plan->alreadyPlaintext) {
    if (auto r = materializePlaintext(hostPath, plaintext->span(), meta.mode, meta.mtime, *plan); !r)
      return {std::nullopt, Error::wrap("materialize plaintext", r.error())};
  }
  // Waits until the full plaintext is at its path, since partial copies are deleted on the
  // strength of that. Its outcome does not affect the conversion.
  removeStaleStaging(hostPath, plaintext->span(), record.linkTarget);
  Removal removal = removeMaterializedCiphertext(storage, record.relative);
  // The plaintext stays in place here; only the removal of the encrypted side failed.
  if (!removal.removed)
    return {std::nullopt,
            Error::wrap("plaintext was materialized but encrypted data was preserved", *removal.error)};
  return {removal.error, std::nullopt};
}

// Asks once, then uses the same identity for every record. A refused authorization sets only
// result.error, while a problem with one file goes to result.failed and the loop moves on.
UnprotectResult unprotectRecords(const Context& ctx, access::Volume& volume,
                                 const std::vector<vault::LinkRecord>& records,
                                 const std::vector<std::string>& forbidden,
                                 const std::string& promptPath, const std::string& description) {
  UnprotectResult result;
  // Nothing to convert means no prompt, and an empty result rather than an error.
  if (records.empty()) return result;
  auto identity = volume.requestIdentity(ctx, {.path = promptPath, .operation = "unprotect", .description = description});
  if (!identity) {
    result.error = identity.error();
    return result;
  }
  for (const vault::LinkRecord& record : records) {
    auto hostPath = vault::originalPath(record.relative);
    if (!hostPath) {
      // No host path could be derived, so the storage entry names the failure.
      result.failed.push_back({record.relative, hostPath.error()});
      continue;
    }
    // Checked before decryption, so a forbidden destination never gets as far as having its
    // plaintext produced.
    if (auto allowed = validateUnprotectDestination(*hostPath, forbidden); !allowed) {
      result.failed.push_back({*hostPath, allowed.error()});
      continue;
    }
    FileOutcome outcome = unprotectOne(volume.storage(), record, *hostPath, *identity);
    if (outcome.failure) {
      result.failed.push_back({*hostPath, *outcome.failure});
      continue;
    }
    if (outcome.warning) result.warnings.push_back({*hostPath, *outcome.warning});
    result.unprotected.push_back(*hostPath);
  }
  return result;
}

// Builds a separate list, so removing index entries during the conversion does not disturb the
// loop over it.
std::vector<vault::LinkRecord> storedRecords(const vault::Storage& storage) {
  std::vector<vault::LinkRecord> out;
  for (auto& r : storage.linkRecords())
    if (r.isProtected) out.push_back(std::move(r));
  return out;
}

}  // namespace

// Both sides are resolved before comparing. If /home/u/docs links to /vault/x, then /home/u/docs/a
// is refused for a forbidden /vault, though its spelling lies outside. A path that cannot be
// resolved, on either side, is refused as well.
Result<void> validateUnprotectDestination(const std::string& hostPath,
                                          const std::vector<std::string>& forbidden) {
  const std::string resolved = TRY_WRAP(host::resolvePath(hostPath), "resolve plaintext destination");
  for (const std::string& p : forbidden) {
    const std::string inside = TRY_WRAP(host::resolvePath(p), "resolve forbidden cofrix path");
    if (host::pathWithin(inside, resolved))
      return fail("refusing to materialize plaintext inside cofrix internal path " + p);
  }
  return {};
}

UnprotectResult unprotectAll(const Context& ctx, access::Volume& volume,
                             const std::vector<std::string>& forbidden) {
  // Held from listing the records through the prompt to the last removal.
  std::unique_lock names(volume.storage().namespaceLock());
  return unprotectRecords(ctx, volume, storedRecords(volume.storage()), forbidden,
                          volume.storage().root(),
                          "Authorize converting every protected file to plaintext by cofrix "
                          "unprotect");
}

// Finds one record by comparing cleaned path text, then converts it as a list of one. A bad path
// or no match is reported as a failed entry, not in result.error, and neither prompts.
UnprotectResult unprotectFile(const Context& ctx, access::Volume& volume, std::string_view path,
                              const std::vector<std::string>& forbidden) {
  auto abs = path::absolute(path);
  if (!abs) return UnprotectResult{{}, {{std::string(path), abs.error()}}, {}, std::nullopt};
  const std::string target = path::clean(*abs);
  std::unique_lock names(volume.storage().namespaceLock());
  for (const vault::LinkRecord& record : storedRecords(volume.storage())) {
    auto hostPath = vault::originalPath(record.relative);
    // A record whose host path cannot be derived is passed over, so it cannot hide a later match.
    if (hostPath && path::clean(*hostPath) == target)
      return unprotectRecords(ctx, volume, {record}, forbidden, target,
                              "Authorize converting " + shownPath(target) +
                                  " to plaintext by cofrix unprotect");
  }
  return UnprotectResult{{}, {{target, Error("file is not protected by cofrix")}}, {}, std::nullopt};
}

}  // namespace cofrix::links
