// cofrix encrypt: files into the vault, each replaced by a protected link.
#include <string>
#include <vector>

#include "base/path.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/lifecycle.h"
#include "cli/settings.h"
#include "links/import.h"

namespace cofrix::cli {
namespace {

struct EncryptFlags {
  CommonFlags common;
  int64_t maxFileSize = kDefaultMaxFileSize;
  std::vector<std::string> files;
};

Result<EncryptFlags> parseEncryptFlags(const std::vector<std::string>& args, std::ostream& err) {
  EncryptFlags f;
  FlagSet flags("encrypt", err);
  TRY(addCommonFlags(flags, f.common));
  flags.intFlag(&f.maxFileSize, "max-file-size", kDefaultMaxFileSize,
                "maximum plaintext file size in bytes");
  TRY(flags.parse(args));
  f.files = flags.args();
  if (f.files.empty()) return fail("cofrix encrypt requires at least one FILE");
  if (f.maxFileSize < 1) return fail("--max-file-size must be greater than zero");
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

}  // namespace

Result<void> runEncrypt(const std::vector<std::string>& args, Streams io) {
  EncryptFlags f = TRY(parseEncryptFlags(args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  TRY(requireHealthyMount(settings.mountPoint()));
  for (const std::string& file : f.files) {
    const std::string abs = TRY(path::absolute(file));
    TRY(refuseInternalPath(settings, abs));
    links::ImportResult imported =
        links::importThroughMount(abs, settings.mountPoint(), f.maxFileSize);
    if (imported.error) return failWrap("encrypt " + abs, *imported.error);
    if (imported.encrypted) {
      io.out << "Encrypted " << abs << '\n';
    } else if (imported.linked) {
      io.out << "Restored protected link " << abs << '\n';
    } else {
      io.out << abs << " is already protected\n";
    }
    io.out << "Protected by " << imported.mountPath << '\n';
  }
  return {};
}

}  // namespace cofrix::cli
