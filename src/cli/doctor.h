// cofrix doctor's probes, each reported as one line that never stops the
// report, and the prompter its test prompt opens.
#pragma once

#include <memory>
#include <ostream>

#include "base/error.h"
#include "cli/settings.h"
#include "prompt/prompter.h"

namespace cofrix::cli {

void printServiceDiagnosis(std::ostream& out, const Settings& settings);
void printMountDiagnosis(std::ostream& out, const Settings& settings);
// The service log's path, and the protected links the vault's index records.
void printLogDiagnosis(std::ostream& out, const Settings& settings);
void printLinksDiagnosis(std::ostream& out, const Settings& settings);
// Journals the index's load set aside, damaged or stale.
void printJournalDiagnosis(std::ostream& out, const Settings& settings);
// A newer release, when the last update check found one.
void printUpdateDiagnosis(std::ostream& out);

}  // namespace cofrix::cli
