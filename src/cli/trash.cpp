// cofrix trash: what the vault keeps that no link leads to any more (the
// encrypted files of missing links, earlier versions that new contents
// replaced), until when, and restoring or deleting it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/wall_time.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/lifecycle.h"
#include "cli/settings.h"
#include "cli/terminal_confirm.h"
#include "control/control_attributes.h"
#include "host/paths.h"
#include "links/import.h"
#include "links/kept_items.h"
#include "vault/metadata.h"

namespace cofrix::cli {
namespace {

using links::KeptItem;

// Lists, restores and deletes kept items, working from one list that runTrash builds out of the
// vault's index. Arguments are matched against that list by findItem before anything is changed. A
// missing link is handled as a file under the mount, while an earlier version is handled through
// control calls that take its ID. Listing needs no mount check, but restoring and deleting first
// require a healthy mount. Both ways of restoring end in linkStored, which makes the destination a
// protected file.
struct TrashFlags {
  CommonFlags common;
  std::string word;  // list, restore or delete
  bool all = false;
  std::vector<std::string> args;
};

constexpr char kTrashUsage[] =
    "Usage:\n"
    "  cofrix trash [list] [options]\n"
    "  cofrix trash restore [options] PATH|ID [NEWPATH]\n"
    "  cofrix trash delete [options] PATH|ID...\n"
    "  cofrix trash delete --all [options]\n\n"
    "The encrypted files of protected links that are missing from their place, and\n"
    "earlier versions that new contents replaced, are kept for the retention period\n"
    "(cofrix config --retention). restore makes one a protected file again, at its\n"
    "path or at NEWPATH; delete deletes it for good.\n\n"
    "Options:\n";

// The first argument is the command word only when it does not start with "-", so "trash --config
// X" lists and "trash restore --config X PATH" restores. The word is taken off before the flags
// are parsed and must be a known one, because it names the flag set and decides which flags exist.
Result<TrashFlags> parseTrashFlags(const std::vector<std::string>& args, std::ostream& err) {
  TrashFlags f;
  std::vector<std::string> rest = args;
  f.word = "list";
  if (!rest.empty() && !rest.front().starts_with("-")) {
    f.word = rest.front();
    rest.erase(rest.begin());
  }
  if (f.word != "list" && f.word != "restore" && f.word != "delete")
    return fail("unknown trash command " + quote(f.word) + " (list, restore or delete)");
  FlagSet flags("trash " + f.word, err);
  flags.setUsageHeader(kTrashUsage);
  TRY(addCommonFlags(flags, f.common));
  // Registered for delete alone, so the other words do not gain an --all from here.
  if (f.word == "delete") flags.boolFlag(&f.all, "all", false, "delete everything kept");
  TRY(flags.parse(rest));
  f.args = flags.args();
  const size_t n = f.args.size();
  // --all and names exclude each other: "delete --all a.txt" has n = 1 where 0 is required, and a
  // bare "delete" has n = 0 where at least 1 is. Deleting everything thus has to be asked for
  // explicitly.
  if ((f.word == "list" && n != 0) || (f.word == "restore" && (n < 1 || n > 2)) ||
      (f.word == "delete" && (f.all ? n != 0 : n == 0)))
    return fail(std::string("usage: ") + kTrashUsage + "\n(see cofrix trash -h)");
  return f;
}

// A deleteAt of zero marks an item with no deletion time, so it is tested before formatting;
// otherwise it would be shown as a date.
std::string describeWhen(const KeptItem& item) {
  return item.deleteAt == 0 ? "until you decide" : formatLocalMinute(item.deleteAt);
}

void printItems(std::ostream& out, const std::vector<KeptItem>& items) {
  if (items.empty()) {
    out << "Nothing is kept\n";
    return;
  }
  // Holds only the fixed columns: 16 + 16 + 15 characters and three gaps of two make 53. The path
  // is streamed separately, because snprintf would cut a long one off at the end of the buffer.
  char line[96];
  std::snprintf(line, sizeof line, "%-16s  %-16s  %-15s  %s\n", "ID", "DELETED ON", "WHAT", "PATH");
  out << line;
  for (const KeptItem& item : items) {
    const bool missing = item.kind == KeptItem::Kind::kMissingLink;
    std::snprintf(line, sizeof line, "%-16s  %-16s  %-15s  ", missing ? "-" : item.id.c_str(),
                  describeWhen(item).c_str(), missing ? "missing link" : "earlier version");
    out << line << shownPath(item.hostPath);
    if (!missing) out << " (replaced " << formatLocalMinute(item.since) << ")";
    out << '\n';
  }
}

// The item an argument names: an earlier version's ID, or a path whose
// link is missing or that has exactly one earlier version.
Result<KeptItem> findItem(const std::vector<KeptItem>& items, const std::string& arg) {
  // IDs are tried over the whole list before any path, with the argument as typed. An ID therefore
  // wins over a file of the same name in the current directory; "./NAME" reaches the file. Items
  // without an ID are skipped, so an empty argument cannot match them.
  for (const KeptItem& item : items)
    if (!item.id.empty() && item.id == arg) return item;
  const std::string hostPath = path::clean(TRY(path::absolute(arg)));
  std::vector<const KeptItem*> versions;
  for (const KeptItem& item : items) {
    if (item.hostPath != hostPath) continue;
    // A missing link is returned at once, even when earlier versions of the same path are kept
    // too. Those stay reachable by their IDs.
    if (item.kind == KeptItem::Kind::kMissingLink) return item;
    versions.push_back(&item);
  }
  // A path alone is enough only while it is unambiguous. With versions a1 and b2 of one path, the
  // error counts 2 and ends in "a1 b2", ready to be used as arguments.
  if (versions.size() == 1) return *versions.front();
  if (versions.empty()) return fail("nothing is kept for " + shownPath(hostPath) + "; \"cofrix trash\" lists what is");
  std::string ids;
  for (const KeptItem* v : versions) ids += " " + v->id;
  return fail(std::to_string(versions.size()) + " earlier versions of " + shownPath(hostPath) +
              " are kept; name one by its ID:" + ids);
}

// Uses lstat so that a symbolic link whose target is gone still counts as occupying the path. Only
// ENOENT proves the path free; other errors are passed on.
Result<void> requireNothingAt(const std::string& hostPath) {
  struct stat st;
  if (::lstat(hostPath.c_str(), &st) == 0)
    return fail(shownPath(hostPath) + " already exists; choose another path: cofrix trash restore ID|PATH NEWPATH");
  if (errno != ENOENT) return failErrno("lstat " + hostPath);
  return {};
}

// The stored file is made protected at `dest` the way encrypt adopts a
// moved link: a link to where it is stored now, then the import.
Result<void> linkStored(const Settings& settings, const std::string& dest) {
  links::ImportResult imported =
      links::importThroughMount(dest, settings.mountPoint(), settings.maxFileSize());
  if (imported.error) return failWrap("protect " + shownPath(dest), *imported.error);
  return {};
}

// At its original path the item goes straight to the import. For another path, a link there must
// first lead to the file's present place in the mount: restoring /h/a to /h/b links /h/b to the
// mounted path of /h/a. The occupied check comes before the directories are made, so a refusal
// leaves none behind.
Result<void> restoreMissing(const Settings& settings, const KeptItem& item, const std::string& dest) {
  if (dest != item.hostPath) {
    TRY(requireNothingAt(dest));
    const std::string stored = TRY(host::mountedPath(settings.mountPoint(), item.hostPath));
    TRY(makeDirectories(path::dir(dest), 0700));
    // symlink fails when the name exists, so it cannot replace a file.
    if (::symlink(stored.c_str(), dest.c_str()) != 0) return failErrno("symlink " + dest);
  }
  return linkStored(settings, dest);
}

// The destination must be free twice, on the host and under the mount, since a path can be stored
// in the vault while its link is missing. The parent directories are made inside the mount here,
// before the version is brought back and linked.
Result<void> restoreVersion(const Settings& settings, const KeptItem& item, const std::string& dest) {
  TRY(requireNothingAt(dest));
  const std::string mountPath = TRY(host::mountedPath(settings.mountPoint(), dest));
  struct stat st;
  if (::lstat(mountPath.c_str(), &st) == 0)
    return fail(shownPath(dest) + " is stored in the vault already; choose another path: cofrix trash restore " +
                item.id + " NEWPATH");
  TRY(makeDirectories(path::dir(mountPath), 0700));
  TRY_WRAP(control::restoreKeptVersion(settings.mountPoint(), item.id, dest), "restore " + item.id);
  return linkStored(settings, dest);
}

// The argument is resolved before the mount is checked, so a mistyped name is reported as such
// even when the service is down. Without NEWPATH the destination is the path the item was kept
// for.
Result<void> runRestore(const Settings& settings, const std::vector<KeptItem>& items,
                        const TrashFlags& f, Streams io) {
  const KeptItem item = TRY(findItem(items, f.args[0]));
  const std::string dest =
      f.args.size() > 1 ? path::clean(TRY(path::absolute(f.args[1]))) : item.hostPath;
  TRY(requireHealthyMount(settings.mountPoint()));
  if (item.kind == KeptItem::Kind::kMissingLink) {
    TRY(restoreMissing(settings, item, dest));
  } else {
    TRY(restoreVersion(settings, item, dest));
  }
  io.out << "Restored " << shownPath(dest) << " as a protected file\n";
  return {};
}

Result<void> deleteItem(const Settings& settings, const KeptItem& item) {
  // Several versions can share one path, so the ID, not the path, says which to delete.
  if (item.kind == KeptItem::Kind::kEarlierVersion)
    return control::deleteKeptVersion(settings.mountPoint(), item.id);
  // Removed through the mount, as any program removes a file there; the
  // service then forgets the link.
  const std::string stored = TRY(host::mountedPath(settings.mountPoint(), item.hostPath));
  if (::unlink(stored.c_str()) != 0) return failErrno("remove " + stored);
  return {};
}

Result<void> runDelete(const Settings& settings, const std::vector<KeptItem>& items,
                       const TrashFlags& f, Streams io) {
  std::vector<KeptItem> chosen;
  if (f.all) {
    chosen = items;
  } else {
    // Every name is resolved before the prompt, so one that matches nothing ends the command with
    // nothing deleted.
    for (const std::string& arg : f.args) chosen.push_back(TRY(findItem(items, arg)));
  }
  // Reached only with --all, as the parser demands at least one name otherwise.
  if (chosen.empty()) {
    io.out << "Nothing is kept\n";
    return {};
  }
  TRY(requireHealthyMount(settings.mountPoint()));
  io.err << "WARNING: " << chosen.size() << (chosen.size() == 1 ? " kept file" : " kept files")
         << " will be deleted for good:\n";
  for (const KeptItem& item : chosen)
    io.err << "  " << (item.id.empty() ? "" : item.id + " ") << shownPath(item.hostPath) << '\n';
  io.err << "Type DELETE to continue: ";
  io.err.flush();
  TRY(confirmOnTerminal("DELETE"));
  // Stops at the first failure. If the second of three items fails, the first is already gone and
  // reported, and the third is untouched.
  for (const KeptItem& item : chosen) {
    TRY_WRAP(deleteItem(settings, item), "delete " + (item.id.empty() ? shownPath(item.hostPath) : item.id));
    io.out << "Deleted " << (item.id.empty() ? "" : "earlier version " + item.id + " of ")
           << shownPath(item.hostPath) << '\n';
  }
  return {};
}

}  // namespace

Result<void> runTrash(const std::vector<std::string>& args, Streams io) {
  TrashFlags f = TRY(parseTrashFlags(args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  const vault::Metadata index = TRY_WRAP(vault::readMetadata(settings.vault()), "read the vault's index");
  const std::vector<KeptItem> items = links::keptItems(index, settings.retention());
  if (f.word == "restore") return runRestore(settings, items, f, io);
  if (f.word == "delete") return runDelete(settings, items, f, io);
  printItems(io.out, items);
  return {};
}

}  // namespace cofrix::cli
