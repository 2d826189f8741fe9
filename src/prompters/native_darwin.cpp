// The background dialog on macOS: osascript shows a standard dialog with a
// hidden text field. The prompt text is a script argument, never script text.
#ifdef __APPLE__

#include <unistd.h>

#include <sys/stat.h>

#include "base/subprocess.h"
#include "prompters/dialog.h"
#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

constexpr char kOsascript[] = "/usr/bin/osascript";

constexpr char kScript[] =
    "on run argv\n"
    "set promptText to item 1 of argv\n"
    "try\n"
    "\tset response to display dialog promptText default answer \"\" with hidden answer "
    "buttons {\"Cancel\", \"OK\"} default button \"OK\" cancel button \"Cancel\" with title "
    "\"cofrix\"\n"
    "\treturn text returned of response\n"
    "on error number -128\n"
    "\terror number -128\n"
    "end try\n"
    "end run";
static_assert(sizeof(kScript) - 1 == 306);

}  // namespace

Result<std::unique_ptr<Prompter>> newNativePrompter() {
  if (!isExecutableFile(kOsascript))
    return fail("osascript is required for background passphrase prompts");
  return std::make_unique<DialogPrompter>(
      DialogPrompter::Program{{kOsascript, "-e", kScript}, nullptr, /*exitOneCancels=*/false});
}

}  // namespace cofrix::prompt

#endif
