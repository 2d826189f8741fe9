#include "host/requester.h"

#include <algorithm>
#include <cerrno>

namespace cofrix::host {
namespace {

// More than ever run at once; the oldest entry goes first, and a command
// that lost its entry is only named less well.
constexpr size_t kMaxKnown = 64;

// The command word of a process that runs this executable; only a word
// such as the command table holds, so that nothing odd reaches a prompt.
std::string commandOf(uint32_t pid) {
  std::string word = processArgument(pid, 1);
  const bool plain =
      !word.empty() && word.size() <= 32 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  return plain ? word : "";
}

}  // namespace

Result<void> OwnCommands::announce(uint32_t pid) {
  const auto before = processIdentity(pid);
  const std::string program = processExecutable(pid);
  auto ours = runsThisExecutable(pid);
  const std::string command = commandOf(pid);
  // Read of one run: a PID reused meanwhile names another process.
  const auto after = processIdentity(pid);
  if (!before || !after || *before != *after || program.empty() || !ours || !*ours) {
    return fail(Error::fromErrno(EPERM, "not a cofrix command"));
  }
  std::lock_guard lock(mu_);
  std::erase_if(known_,
                [&](const Known& k) { return k.process == *before || !stillRunning(k.process); });
  if (known_.size() >= kMaxKnown) known_.erase(known_.begin());
  known_.push_back({*before, program, command});
  return {};
}

std::optional<Requester> OwnCommands::find(uint32_t pid) const {
  const auto process = processIdentity(pid);
  if (!process) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const Known& k : known_) {
    if (k.process == *process) return Requester{pid, k.program, "", k.command};
  }
  return std::nullopt;
}

Requester describeRequester(uint32_t pid, const OwnCommands* own) {
  return describeRequester(pid, processExecutable(pid), own);
}

Requester describeRequester(uint32_t pid, std::string program, const OwnCommands* own) {
  Requester who{.pid = pid, .program = std::move(program), .name = {}, .command = {}};
  if (pid == 0) return who;
  if (!who.program.empty()) {
    if (auto ours = runsThisExecutable(pid); ours && *ours) who.command = commandOf(pid);
    return who;
  }
  if (own) {
    if (auto known = own->find(pid)) return *known;
  }
  who.name = processName(pid);
  return who;
}

}  // namespace cofrix::host
