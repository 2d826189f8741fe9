// What shell completion asks the program: the recorded protected paths,
// read from the index alone (the service need not run, nothing is unlocked).
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/settings.h"
#include "links/link_health.h"
#include "vault/metadata.h"

namespace cofrix::cli {

Result<void> runProtectedPaths(const std::vector<std::string>& args, Streams io) {
  const std::string settingsPath = TRY(parseCommonOnlyFlags(kProtectedPathsCommand, args, io.err));
  Settings settings = TRY(loadSettings(settingsPath));
  const vault::Metadata index = TRY(vault::readMetadata(settings.vault()));
  for (const std::string& p : links::protectedPaths(index)) {
    // One per line: a name that would need quoting cannot be offered as one.
    if (shownPath(p) == p) io.out << p << '\n';
  }
  return {};
}

}  // namespace cofrix::cli
