/*
 * Turns the program's arguments into one command run and an exit status. programMain first
 * switches on memory protection if the command word asks for it, then hands the same arguments to
 * runCLI, which looks the word up in the command table and calls its runner with what follows the
 * word. The usage text is built from the same table, so dispatch and usage cannot drift apart.
 * Failures travel back as Result values, and programMain prints their message once, at the end.
 */
#include "cli/app.h"

#include <functional>
#include <iostream>
#include <string_view>
#include <vector>

#include "age/secure_memory.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "service/service.h"
#include "cli/update.h"
#include "host/hardening.h"
#include "version.h"

namespace cofrix::cli {
using service::kSuperviseCommand;

namespace {

using Runner = std::function<Result<void>(const std::vector<std::string>&, Streams)>;

struct Command {
  std::string_view name;
  // The usage line after "cofrix "; empty keeps the command out of the usage.
  std::string_view synopsis;
  Runner run;
  // May hold the vault identity or plaintext: kept out of core dumps.
  bool holdsSecrets = false;
};

Result<void> runVersion(const std::vector<std::string>&, Streams io) {
  io.out << "cofrix " << kVersion << '\n';
  return {};
}

// One table for dispatch and usage, in the usage's order.
const std::vector<Command>& commandTable() {
  // Built on the first call and kept for the life of the process. findCommand hands out pointers
  // into it, so it must stay unchanged. An entry without a fourth value has holdsSecrets false.
  static const std::vector<Command> table = {
      {"init", "init [options]", runInit, true},
      {"mount", "mount [options]", runMount},
      {"encrypt", "encrypt [options] FILE...", runEncrypt, true},
      {"unprotect", "unprotect [options] [FILE]", runUnprotect, true},
      {"edit", "edit [options] FILE", runEdit, true},
      {"trash", "trash [list|restore|delete] [options] [PATH|ID...]", runTrash},
      {"status", "status [options]", runStatus},
      {"log", "log [options]", runLog},
      {"unmount", "unmount [options]", runUnmount},
      {"reload", "reload [options]", runReload},
      {"doctor", "doctor [options]", runDoctor},
      {"setup", "setup [options]", runSetup},
      {"update", "update [options]", runUpdate},
      {"passwd", "passwd [options]", runPasswd, true},
      {"config", "config [options]", runConfig},
      {"touchid", "touchid enable|disable|status|verify [options]", runTouchID, true},
      {"version", "version", runVersion},
      // Started by the service agent, not by users.
      {"serve", "", runServe, true},
      {kSuperviseCommand, "", runSuperviseCommand},
      {"__touchid-helper", "", runTouchIDHelper, true},
      {kUpdateCheckCommand, "", runUpdateCheck},
      {kProtectedPathsCommand, "", runProtectedPaths},
  };
  return table;
}

// Matches the whole word exactly and gives null for an unknown one. The help and version spellings
// with dashes are not in the table, so runCLI has to deal with them before it looks a word up.
const Command* findCommand(std::string_view word) {
  for (const Command& c : commandTable())
    if (c.name == word) return &c;
  return nullptr;
}

// Before anything is read: a later failure cannot leave a secret in a dump.
Result<void> protectSecrets(const std::vector<std::string>& args) {
  // A missing or unknown word passes without protection, because runCLI then only prints usage or
  // an error and no runner starts.
  const Command* command = args.empty() ? nullptr : findCommand(args.front());
  if (!command || !command->holdsSecrets) return {};
  // A failure of either step comes back to programMain, which then skips runCLI, so a command
  // marked as holding secrets does not run unprotected.
  TRY(host::hardenProcess());
  return age::useSecureHeap();
}

}  // namespace

std::string usageText() {
  std::string text =
      "cofrix exposes age-encrypted files through one local FUSE filesystem.\n"
      "\n"
      "Usage:\n";
  for (const Command& c : commandTable()) {
    if (!c.synopsis.empty()) text += "  cofrix " + std::string(c.synopsis) + "\n";
  }
  text +=
      "\n"
      "Run \"cofrix COMMAND -h\" for command-specific options.\n"
      "Machine-readable documentation: ";
  return text + kDocsUrl;
}

Result<void> runCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    // Usage goes to the error stream when the call was wrong, but to the output stream when help
    // was asked for.
    err << usageText() << '\n';
    return fail("missing command");
  }
  const std::string& word = args.front();
  // Written to the error stream, so output that is piped or parsed holds no notice. It comes
  // before the help and version branches, so they get it too.
  printCachedUpdateNotice(word, err);
  // Runners do not see their own name: "config --retention 30d" leaves {"--retention", "30d"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    out << usageText() << '\n';
    return {};
  }
  if (word == "-version" || word == "--version") return runVersion(rest, {out, err});
  const Command* command = findCommand(word);
  if (!command) {
    err << usageText() << '\n';
    return fail("unknown command " + quote(word));
  }
  return command->run(rest, {out, err});
}

int programMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = protectSecrets(args);
  if (result) result = runCLI(args, std::cout, std::cerr);
  // Brings the command's output out before the error line when both streams end in the same place.
  std::cout.flush();
  // ErrHelp travels as an error to unwind the runner, but counts as success: nothing more is
  // printed and the status is 0.
  if (!result && !result.error().is(ErrHelp)) {
    std::cerr << "cofrix: " << result.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace cofrix::cli
