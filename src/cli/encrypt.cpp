// cofrix encrypt: files into the vault, each replaced by a protected link.
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/lifecycle.h"
#include "cli/settings.h"
#include "control/control_attributes.h"
#include "links/import.h"
#include "vault/metadata.h"

namespace cofrix::cli {
namespace {

struct EncryptFlags {
  CommonFlags common;
  std::optional<int64_t> maxFileSize;  // nothing: the settings' value
  std::vector<std::string> files;
};

Result<EncryptFlags> parseEncryptFlags(const std::vector<std::string>& args, std::ostream& err) {
  EncryptFlags f;
  FlagSet flags("encrypt", err);
  TRY(addCommonFlags(flags, f.common));
  int64_t maxFileSize = 0;
  flags.intFlag(&maxFileSize, "max-file-size", 0,
                "maximum plaintext file size in bytes (default: the one cofrix config shows)");
  TRY(flags.parse(args));
  f.files = flags.args();
  if (f.files.empty()) return fail("cofrix encrypt requires at least one FILE");
  if (flags.isSet("max-file-size")) {
    if (maxFileSize < 1) return fail("--max-file-size must be greater than zero");
    f.maxFileSize = maxFileSize;
  }
  return f;
}

// The settings directory and the vault hold the program's own files, also
// when reached through a symbolic link in the path's directory part.
Result<void> refuseInternalPath(const Settings& settings, const std::string& file) {
  auto inSettings = pathsOverlap(path::dir(settings.path()), file);
  if (!inSettings) return failWrap("resolve cofrix internal path", inSettings.error());
  auto inVault = pathsOverlap(settings.vault(), file);
  if (!inVault) return failWrap("resolve cofrix vault path", inVault.error());
  if (*inSettings || *inVault) return fail("refusing to encrypt cofrix internal path " + file);
  return {};
}

// Whether the index records a protected link at this host path. A vault
// whose index cannot be read records none: the import then refuses what it
// would have refused anyway.
bool isRecordedLink(const vault::Metadata& index, const std::string& hostPath) {
  const std::string key = vault::metadataKey("files" + hostPath);
  auto link = index.links.find(key);
  return link != index.links.end() && !link->second.empty() && index.files.contains(key);
}

void printImported(std::ostream& out, const std::string& file, const links::ImportResult& imported,
                   bool keepsVersions) {
  const std::string shown = shownPath(file);
  if (!imported.movedFrom.empty()) {
    out << "Moved protected file " << shownPath(imported.movedFrom) << " to " << shown << '\n';
  } else if (imported.replaced) {
    out << "Encrypted the new contents of " << shown
        << (keepsVersions ? "; the earlier encrypted version is kept (\"cofrix trash\" lists it)\n"
                          : "; the earlier encrypted version was replaced\n");
  } else if (imported.encrypted) {
    out << "Encrypted " << shown << '\n';
  } else if (imported.linked) {
    out << "Restored protected link " << shown << '\n';
  } else {
    out << shown << " is already protected\n";
  }
  out << "Protected by " << shownPath(imported.mountPath) << '\n';
}

}  // namespace

Result<void> runEncrypt(const std::vector<std::string>& args, Streams io) {
  EncryptFlags f = TRY(parseEncryptFlags(args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  TRY(requireHealthyMount(settings.mountPoint()));
  // The service stores nothing larger than the settings allow.
  const int64_t maxFileSize = f.maxFileSize.value_or(settings.maxFileSize());
  if (maxFileSize > settings.maxFileSize())
    return fail("--max-file-size " + std::to_string(maxFileSize) +
                " is larger than the service's maximum file size of " +
                std::to_string(settings.maxFileSize()) +
                " bytes; raise that first: cofrix config --max-file-size " +
                std::to_string(maxFileSize) + " && cofrix reload");
  // Before any plaintext is read: the prompts then name this command.
  TRY(control::announceThisCommand(settings.mountPoint()));
  const vault::Metadata index = vault::readMetadata(settings.vault()).value_or(vault::Metadata{});
  for (const std::string& file : f.files) {
    const std::string abs = TRY(path::absolute(file));
    TRY(refuseInternalPath(settings, abs));
    links::ImportResult imported = links::importThroughMount(abs, settings.mountPoint(), maxFileSize,
                                                             isRecordedLink(index, abs));
    if (imported.error) return failWrap("encrypt " + shownPath(abs), *imported.error);
    printImported(io.out, abs, imported, settings.retention() > Duration::zero());
  }
  return {};
}

}  // namespace cofrix::cli
