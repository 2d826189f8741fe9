// cofrix touchid: keeping the vault's identity behind Touch ID. The service
// reads the settings when it starts, so changes end with the reload advice.
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/settings.h"
#include "prompters/prompters.h"
#include "touchid/identity.h"
#include "touchid/prompter.h"

namespace cofrix::cli {
namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  cofrix touchid enable [options]\n"
    "  cofrix touchid disable [options]\n"
    "  cofrix touchid status [options]\n"
    "  cofrix touchid verify [options]";

Result<void> runTouchIDEnable(const std::vector<std::string>& args, Streams io) {
  CommonAndPromptFlags f = TRY(parseCommonAndPromptFlags("touchid enable", args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  auto prompter = TRY(prompt::newPrompter(f.prompt.mode, f.prompt.pinentry));
  // The identity is stored before the setting is saved, so a failure here leaves the settings file
  // as it was.
  TRY(touchid::enableTouchID(Context::background(), settings.vault(), *prompter));
  settings.setTouchID(true);
  if (auto saved = settings.save(); !saved) {
    // The identity must not stay stored behind a setting that says otherwise.
    auto removed = touchid::disableTouchID(settings.vault());
    // The save error is returned even when the removal worked, because Touch ID was not enabled.
    // If the removal failed too, both errors are reported, since an identity may then remain
    // stored.
    if (removed) return fail(saved.error());
    return fail(Error::join({saved.error(), removed.error()}));
  }
  io.out << "Touch ID enabled\n";
  printReloadNotice(io.out);
  return {};
}

Result<void> runTouchIDDisable(const std::vector<std::string>& args, Streams io) {
  std::string path = TRY(parseCommonOnlyFlags("touchid disable", args, io.err));
  Settings settings = TRY(loadSettings(path));
  // The setting goes first: a vault whose identity cannot be removed still
  // stops using Touch ID.
  settings.setTouchID(false);
  // A failed save returns before the identity is touched, so settings that still say enabled keep
  // the identity they rely on.
  TRY(settings.save());
  // By now the disabled setting is on disk. The error says so, to tell a leftover identity from a
  // disable that did not happen.
  if (auto removed = touchid::disableTouchID(settings.vault()); !removed)
    return fail(Error::wrapAround(
        "Touch ID is disabled in cofrix but its protected identity could not be removed: ",
        removed.error(), ""));
  io.out << "Touch ID disabled\n";
  printReloadNotice(io.out);
  return {};
}

Result<void> runTouchIDStatus(const std::vector<std::string>& args, Streams io) {
  std::string path = TRY(parseCommonOnlyFlags("touchid status", args, io.err));
  Settings settings = TRY(loadSettings(path));
  // Disabled is a normal answer and succeeds, without looking for a stored identity.
  if (!settings.touchID()) {
    io.out << "Touch ID: disabled\n";
    return {};
  }
  bool present = TRY(touchid::touchIDConfigured(settings.vault()));
  io.out << "Touch ID:           enabled\nProtected identity: " << (present ? "present" : "missing")
         << '\n';
  // The two status lines are printed before this, so the user sees the state and the command still
  // fails when the setting has no identity behind it.
  if (!present)
    return fail("Touch ID is enabled but its protected identity is missing; run \"cofrix touchid "
                "enable\"");
  return {};
}

Result<void> runTouchIDVerify(const std::vector<std::string>& args, Streams io) {
  std::string path = TRY(parseCommonOnlyFlags("touchid verify", args, io.err));
  Settings settings = TRY(loadSettings(path));
  // Unlike status, verify fails when Touch ID is disabled, because there is nothing it could
  // confirm.
  if (!settings.touchID()) return fail("Touch ID is disabled");
  TRY(touchid::verifyTouchID(Context::background(), settings.vault()));
  io.out << "Touch ID verified\n";
  return {};
}

}  // namespace

// The first argument picks the subcommand and the rest go to its own flag parser, so options must
// follow the word. Help is matched here only in first place.
Result<void> runTouchID(const std::vector<std::string>& args, Streams io) {
  if (args.empty()) return fail("usage: cofrix touchid enable|disable|status|verify [options]");
  const std::string& word = args.front();
  // The empty case has returned above, so begin() + 1 is valid; with a single argument the rest is
  // empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    io.out << kUsage << '\n';
    return {};
  }
  if (word == "enable") return runTouchIDEnable(rest, io);
  if (word == "disable") return runTouchIDDisable(rest, io);
  if (word == "status") return runTouchIDStatus(rest, io);
  if (word == "verify") return runTouchIDVerify(rest, io);
  return fail("unknown touchid command " + quote(word));
}

}  // namespace cofrix::cli
