// What shell completion asks the program: the recorded protected paths,
// read from the index alone (the service need not run, nothing is unlocked).
#include <optional>
#include <string_view>

#include "base/path.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/settings.h"
#include "host/paths.h"
#include "host/user_paths.h"
#include "links/link_health.h"
#include "vault/metadata.h"

namespace cofrix::cli {
namespace {

// The directory a word being completed names, as typed and as it is: the
// paths below it are offered in the word's own form.
struct WordDirectory {
  std::string typed;  // up to and with the word's last '/'
  std::string real;   // absolute and clean
};

// Nothing for an absolute word: the paths are offered as they are.
Result<std::optional<WordDirectory>> wordDirectory(std::string_view word) {
  if (path::isAbsolute(word)) return std::nullopt;
  const size_t slash = word.rfind('/');
  const std::string typed(word.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  // The shell expands "~/" to the home directory; "~user/" is left to it.
  if (word.starts_with("~/"))
    return WordDirectory{typed, path::clean(TRY(host::homeDirectory()) + typed.substr(1))};
  return WordDirectory{typed, path::clean(TRY(path::absolute(typed.empty() ? "." : typed)))};
}

// `p` as the word would write it, when it can.
std::optional<std::string> inWordsForm(const std::string& p,
                                       const std::optional<WordDirectory>& dir) {
  if (!dir) return p;
  if (p == dir->real || !host::pathWithin(dir->real, p)) return std::nullopt;
  const size_t skip = dir->real == "/" ? 1 : dir->real.size() + 1;
  return dir->typed + p.substr(skip);
}

}  // namespace

Result<void> runProtectedPaths(const std::vector<std::string>& args, Streams io) {
  FlagSet flags(kProtectedPathsCommand, io.err);
  CommonFlags common;
  TRY(addCommonFlags(flags, common));
  TRY(flags.parse(args));
  if (flags.args().size() > 1)
    return fail("usage: cofrix " + std::string(kProtectedPathsCommand) + " [options] [WORD]");
  const std::string word = flags.args().empty() ? "" : flags.args().front();
  std::optional<WordDirectory> dir;
  if (!word.empty()) dir = TRY(wordDirectory(word));
  Settings settings = TRY(loadSettings(common.configPath));
  const vault::Metadata index = TRY(vault::readMetadata(settings.vault()));
  for (const std::string& p : links::protectedPaths(index)) {
    // One per line: a name that would need quoting cannot be offered as one.
    if (shownPath(p) != p) continue;
    if (auto offered = inWordsForm(p, dir); offered && offered->starts_with(word))
      io.out << *offered << '\n';
  }
  return {};
}

}  // namespace cofrix::cli
