#include "cli/app.h"

#include <functional>
#include <iostream>
#include <map>

#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "version.h"

namespace cofrix::cli {
namespace {

using Runner = std::function<Result<void>(const std::vector<std::string>&, Streams)>;

const std::map<std::string, Runner, std::less<>>& commands() {
  static const std::map<std::string, Runner, std::less<>> table = {
      {"init", runInit},
      {"serve", runServe},
      {"mount", runMount},
      {"unmount", runUnmount},
      {"reload", runReload},
      {"status", runStatus},
      {"__supervise", runSuperviseCommand},
  };
  return table;
}

}  // namespace

std::string usageText() {
  return std::string(
             "cofrix exposes age-encrypted files through one local FUSE filesystem.\n"
             "\n"
             "Usage:\n"
             "  cofrix init [options]\n"
             "  cofrix mount [options]\n"
             "  cofrix encrypt [options] FILE...\n"
             "  cofrix unprotect [options] [FILE]\n"
             "  cofrix edit [options] FILE\n"
             "  cofrix status [options]\n"
             "  cofrix unmount [options]\n"
             "  cofrix reload [options]\n"
             "  cofrix doctor [options]\n"
             "  cofrix setup [options]\n"
             "  cofrix update [options]\n"
             "  cofrix passwd [options]\n"
             "  cofrix config [options]\n"
             "  cofrix touchid enable|disable|status|verify [options]\n"
             "  cofrix version\n"
             "\n"
             "Run \"cofrix COMMAND -h\" for command-specific options.\n"
             "Machine-readable documentation: ") +
         kDocsUrl;
}

Result<void> runCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << usageText() << '\n';
    return fail("missing command");
  }
  const std::string& word = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    out << usageText() << '\n';
    return {};
  }
  if (word == "version" || word == "-version" || word == "--version") {
    out << "cofrix " << kVersion << '\n';
    return {};
  }
  if (auto it = commands().find(word); it != commands().end()) return it->second(rest, {out, err});
  err << usageText() << '\n';
  return fail("unknown command " + quote(word));
}

int programMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = runCLI(args, std::cout, std::cerr);
  std::cout.flush();
  if (!result && !result.error().is(ErrHelp)) {
    std::cerr << "cofrix: " << result.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace cofrix::cli
