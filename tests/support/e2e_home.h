// A temporary HOME for end-to-end runs of the real binary: a vault made by
// `cofrix init` at HOME/vault with its mount point at HOME/mnt, and the
// background passphrase dialog answered by an askpass script the test writes.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/subprocess.h"

#include "support/pty.h"
#include "support/wait.h"

namespace cofrix::testing {

struct E2eHome {
  std::string home, vault, mnt;
};

inline E2eHome e2eHome(const std::string& dir) {
  const std::string home = std::filesystem::canonical(dir).string();
  return {home, home + "/vault", home + "/mnt"};
}

// Points HOME and COFRIX_ASKPASS into `h` and runs init with `passphrase`.
inline RunResult initE2eHome(const E2eHome& h, const std::string& askpassScript,
                             const std::string& passphrase) {
  setenv("HOME", h.home.c_str(), 1);
  writeFile(h.home + "/askpass", askpassScript);
  std::filesystem::permissions(h.home + "/askpass", std::filesystem::perms::owner_all);
  setenv("COFRIX_ASKPASS", (h.home + "/askpass").c_str(), 1);
  setenv("FAKE_PINENTRY_PIN", passphrase.c_str(), 1);
  return runOnTerminal({COFRIX_BINARY, "init", "--prompt", "pinentry", "--pinentry",
                        FAKE_PINENTRY, "--no-touchid", "--vault", h.vault, "--mount-point", h.mnt},
                       {}, "Passphrase:");
}

// The real binary with `args` on a terminal of its own, as a user runs it,
// started through `launcher` when one is given; the child's result is its
// exit code.
inline std::unique_ptr<TerminalChild> cofrixOnTerminal(std::vector<std::string> args,
                                                       std::vector<std::string> launcher = {}) {
  return std::make_unique<TerminalChild>([args, launcher] {
    SubprocessOptions options;
    options.argv = launcher;
    options.argv.push_back(COFRIX_BINARY);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.input = SubprocessOptions::Input::Inherit;
    options.output = options.error = SubprocessOptions::Output::Inherit;
    auto child = Subprocess::start(Context::background(), std::move(options));
    if (!child) return std::string("start failed");
    auto status = child->wait();
    return status ? std::to_string(status->code) : std::string("wait failed");
  });
}

// For states another process reaches: polls every 20 ms.
template <typename F>
bool eventuallyPolled(F done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  return eventually(done, deadline, std::chrono::milliseconds(20));
}

}  // namespace cofrix::testing
