// cofrix doctor: what is in order and what is not, one line per probe.
#include "cli/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "age/secure_memory.h"
#include "base/quote.h"
#include "cli/capability.h"
#include "cli/commands.h"
#include "service/mount_state.h"
#include "cli/log.h"
#include "cli/report_line.h"
#include "service/service.h"
#include "cli/update.h"
#include "cli/vault_report.h"
#include "host/hardening.h"
#include "links/link_health.h"
#include "prompters/prompters.h"
#include "vault/index_room.h"
#include "vault/metadata.h"
#include "vault/metadata_journal.h"

namespace cofrix::cli {
using service::ServiceState;
using service::chooseServiceManager;
using service::describeServiceState;
using service::inspectMount;
using service::lastServiceLogLine;
using service::serviceLogHint;
using service::systemCommandRunner;

namespace {

struct DoctorFlags {
  CommonFlags common;
  bool testPrompt = false;
};

Result<DoctorFlags> parseDoctorFlags(const std::vector<std::string>& args, std::ostream& err) {
  DoctorFlags f;
  FlagSet flags("doctor", err);
  TRY(addCommonFlags(flags, f.common));
  flags.boolFlag(&f.testPrompt, "test-prompt", false,
                 "open the automatic authorization prompt and discard its input");
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix doctor [options]");
  return f;
}

// Gives failed probes one wording, so that an error becomes a line of the report and the remaining
// probes still run.
std::string unavailable(const Error& e) { return withDetail("unavailable", e.message()); }

// The configuration line; the settings when they load.
std::optional<Settings> diagnoseConfiguration(std::ostream& out, const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a settings path that is a dangling symbolic link is not taken
  // for a missing configuration. Only ENOENT leads to the advice to run init; other failures, such
  // as a denied directory, go on to the load, whose error is then shown.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    printReportLine(out, "Configuration:", withDetail("not initialized", "run \"cofrix init\""));
    return std::nullopt;
  }
  auto settings = Settings::load(path);
  if (!settings) {
    printReportLine(out, "Configuration:", unavailable(settings.error()));
    return std::nullopt;
  }
  printReportLine(out, "Configuration:", withDetail("ready", settings->path()));
  return std::move(*settings);
}

// Choosing the manager and asking it can both fail. Both errors come back in the same Result, so
// the caller needs only one "unavailable" case.
Result<ServiceState> queryServiceHere() {
  auto manager = TRY(chooseServiceManager(systemCommandRunner()));
  return manager->queryService();
}


// The command table does not mark doctor as holding secrets, so programMain has not protected this
// process. Both protections must be in place before the prompter can take any input.
Result<void> testPrompt(Streams io) {
  // What the user types may well be the real passphrase: kept as the
  // commands that hold secrets keep theirs.
  TRY(host::hardenProcess());
  TRY(age::useSecureHeap());
  io.out << "\nOpening an authorization prompt. Its input will be discarded.\n";
  // Without the flush the announcement could stay in the buffer until after the dialog has closed.
  io.out.flush();
  // The service's passphrase dialog (Touch ID has `cofrix touchid verify`).
  auto prompter = TRY(prompt::newNativePrompter());
  prompt::PromptRequest request{"/doctor/test", "test", static_cast<uint32_t>(getpid()),
                                "Test the cofrix authorization prompt"};
  // The passphrase is wiped unread when it goes out of scope.
  auto passphrase = prompter->prompt(Context::background(), request);
  // Unlike the probes, which only print their trouble, a failed prompt test makes the whole
  // command fail.
  if (!passphrase) return failWrap("test authorization prompt", passphrase.error());
  io.out << "Prompt test: successful\n";
  return {};
}

}  // namespace

void printServiceDiagnosis(std::ostream& out, const Settings& settings) {
  auto state = queryServiceHere();
  std::string value = state ? describeServiceState(*state) : unavailable(state.error());
  // A service that keeps restarting gets its last log line added as the likely reason. If there is
  // no such line, the state stands alone.
  if (state && state->restarting) {
    if (auto why = lastServiceLogLine(settings.path()); !why.empty()) value = withDetail(value, why);
  }
  printReportLine(out, "Service:", value);
}

void printMountDiagnosis(std::ostream& out, const Settings& settings) {
  auto m = inspectMount(settings.mountPoint());
  // The order of the tests matters. An error comes first, since m holds no value then. Health is
  // tested before ownership, so "ours" only separates the unhealthy cases: our own mount, which a
  // reload may bring back, and a foreign filesystem, for which no command is suggested.
  std::string value = !m            ? unavailable(m.error())
                      : !m->mounted ? "not mounted"
                      : m->healthy  ? withDetail("mounted", settings.mountPoint())
                      : m->ours     ? withDetail("mounted but unavailable", "run \"cofrix reload\"")
                                    : "mount point occupied by another filesystem";
  printReportLine(out, "Filesystem:", value);
}

void printLogDiagnosis(std::ostream& out, const Settings& settings) {
  printReportLine(out, "Service log:", serviceLogHint(settings.path()));
  printReportLine(out, "Access log:", accessLogSummary(settings.path()));
}

void printLinksDiagnosis(std::ostream& out, const Settings& settings) {
  auto index = vault::readMetadata(settings.vault());
  // Every later line of this function is worked out from the index, so one "unavailable" line
  // stands for them all.
  if (!index) {
    printReportLine(out, "Links:", unavailable(index.error()));
    return;
  }
  const size_t count = links::countProtectedFiles(*index);
  const auto troubles = links::findLinkTrouble(*index, settings.mountPoint(), settings.retention());
  const std::vector<std::string> unlinked = links::unlinkedFiles(*index);
  // Parts are added only when they count something. Three recorded links, one trouble and two
  // unlinked files give "3 protected links recorded, 1 not in place, 2 stored files without a
  // link".
  std::string value = count == 1 ? "1 protected link recorded"
                                 : std::to_string(count) + " protected links recorded";
  if (!troubles.empty()) value += ", " + std::to_string(troubles.size()) + " not in place";
  if (!unlinked.empty())
    value += ", " + std::to_string(unlinked.size()) + " stored " +
             (unlinked.size() == 1 ? "file" : "files") + " without a link";
  printReportLine(out, "Links:", value);
  // The empty label places these details under the "Links:" line, so they must be printed before
  // the next labelled line.
  for (const links::LinkTrouble& t : troubles)
    printReportLine(out, "", shownPath(t.hostPath) + ": " + t.problem);
  for (const std::string& line : unlinkedAdvice(unlinked)) printReportLine(out, "", line);
  if (!index->kept.empty()) printReportLine(out, "Kept:", keptVersionsLine(index->kept.size()));
  printReportLine(out, "Index:", indexUseLine(vault::encodedSizeBound(*index)));
  auto leftOut = vault::unindexedFiles(settings.vault(), *index);
  // An index that can be read does not mean that the vault can be compared with it, so this step
  // has its own error. The lines printed before it remain valid.
  if (!leftOut) return printReportLine(out, "Left out:", unavailable(leftOut.error()));
  // Only the first line carries the label; it is then blanked so that further lines read as its
  // continuation. Without any lines the label does not appear at all.
  const char* label = "Left out:";
  for (const std::string& line : leftOutLines(settings.vault(), *leftOut)) {
    printReportLine(out, label, line);
    label = "";
  }
}

// Prints nothing when there is no kept journal to describe. Each one found gets its own labelled
// line.
void printJournalDiagnosis(std::ostream& out, const Settings& settings) {
  for (const std::string& kept : vault::describeKeptJournals(settings.vault()))
    printReportLine(out, "Journal:", kept);
}

void printUpdateDiagnosis(std::ostream& out) {
  // The answer comes from what was cached, so an empty result only means that no newer release is
  // known, not that this one is the newest.
  auto available = cachedAvailableUpdate();
  printReportLine(out, "Update:",
                  available ? withDetail("cofrix " + *available + " is available",
                                         "run \"cofrix update\"")
                            : "no newer release known");
}

Result<void> runDoctor(const std::vector<std::string>& args, Streams io) {
  // Flag errors return here, before the first line of the report is written.
  DoctorFlags f = TRY(parseDoctorFlags(args, io.err));
  io.out << "cofrix doctor\n\n";
  // These two probes need no settings, so they are also shown before "cofrix init" has been run.
  printCapability(io.out, platformFUSECapability());
  printCapability(io.out, platformPromptCapability());
  std::optional<Settings> settings = diagnoseConfiguration(io.out, f.common.configPath);
  // Without settings the whole block is skipped, including the update line, and the configuration
  // line is left to say what to do. The exit status does not reflect what the probes find.
  if (settings) {
    printServiceDiagnosis(io.out, *settings);
    printLogDiagnosis(io.out, *settings);
    printMountDiagnosis(io.out, *settings);
    printLinksDiagnosis(io.out, *settings);
    printJournalDiagnosis(io.out, *settings);
    printUpdateDiagnosis(io.out);
  }
  // Comes last because it waits for the user and changes the protection of the process. By then
  // the report has been written to the stream. It also runs without a configuration, since it uses
  // nothing from the settings.
  if (f.testPrompt) TRY(testPrompt(io));
  return {};
}

}  // namespace cofrix::cli
