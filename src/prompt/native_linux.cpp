// The background dialog where there is no osascript: an askpass program
// named by COFRIX_ASKPASS, else zenity in a graphical session.
#ifndef __APPLE__

#include <sys/stat.h>

#include <cstdlib>

#include "base/quote.h"
#include "base/subprocess.h"
#include "prompt/dialog.h"
#include "prompt/prompters.h"

namespace cofrix::prompt {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// zenity unescapes backslash sequences in its text and takes "_" as a
// keyboard-shortcut marker; doubling both shows the text as it is.
std::string zenityText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '_') out += c;
    out += c;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Prompter>> newNativePrompter() {
  if (isSet("COFRIX_ASKPASS")) {
    std::string askpass = std::getenv("COFRIX_ASKPASS");
    auto path = lookPath(askpass);
    if (!path || !isExecutableFile(*path))
      return fail("COFRIX_ASKPASS names " + quote(askpass) +
                  ", which is not an executable program");
    return std::make_unique<DialogPrompter>(
        DialogPrompter::Program{{*path}, nullptr, /*exitOneCancels=*/true});
  }
  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY"))
    return fail(
        "a graphical passphrase dialog needs a graphical session (DISPLAY or WAYLAND_DISPLAY) "
        "with zenity, or COFRIX_ASKPASS naming an askpass program");
  auto zenity = lookPath("zenity");
  if (!zenity)
    return fail(
        "a graphical passphrase dialog needs zenity (apt install zenity) or COFRIX_ASKPASS");
  return std::make_unique<DialogPrompter>(
      DialogPrompter::Program{{*zenity, "--entry", "--hide-text", "--title", "cofrix", "--text"},
                              zenityText,
                              /*exitOneCancels=*/true});
}

}  // namespace cofrix::prompt

#endif
