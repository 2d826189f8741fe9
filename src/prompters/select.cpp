/*
 * Turns a backend name into a prompter or an error. The dialog comes from newNativePrompter, and
 * the pinentry program from findPinentry, whose empty result means none was found.
 */
#include <sys/stat.h>

#include "base/quote.h"
#include "base/subprocess.h"
#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

bool isFileNotDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string findPinentry(std::string_view path) {
  // A given path is final: if it is missing or a directory, the result is empty and no candidate
  // is tried.
  if (!path.empty()) {
    std::string given(path);
    return isFileNotDirectory(given) ? given : std::string();
  }
  static constexpr std::string_view kCandidates[] = {
      "pinentry", "pinentry-mac", "/opt/homebrew/bin/pinentry", "/opt/local/bin/pinentry-mac",
      "/usr/bin/pinentry"};
  for (std::string_view candidate : kCandidates) {
    std::string name(candidate);
    // Only names without a slash are searched for through lookPath; "/usr/bin/pinentry" is tested
    // where it stands.
    if (name.find('/') == std::string::npos) {
      if (auto found = lookPath(name)) return *found;
    } else if (isFileNotDirectory(name)) {
      return name;
    }
  }
  return {};
}

Result<std::unique_ptr<Prompter>> newPrompter(std::string_view backend,
                                              std::string_view pinentryPath) {
  if (backend == "tty") return std::make_unique<TTYPrompter>();
  if (backend == "native") return newNativePrompter();
  if (backend == "pinentry") {
    std::string binary = findPinentry(pinentryPath);
    if (binary.empty()) return fail("pinentry not found; install it or pass --pinentry PATH");
    return std::make_unique<PinentryPrompter>(std::move(binary));
  }
  if (backend == "auto") {
    // The dialog's error is dropped here, and so is a pinentryPath that leads nowhere: "auto" ends
    // at the terminal prompter, which opens /dev/tty only when it prompts.
    if (auto native = newNativePrompter()) return std::move(*native);
    if (std::string binary = findPinentry(pinentryPath); !binary.empty())
      return std::make_unique<PinentryPrompter>(std::move(binary));
    return std::make_unique<TTYPrompter>();
  }
  return fail("unknown prompt backend " + quote(backend));
}

}  // namespace cofrix::prompt
