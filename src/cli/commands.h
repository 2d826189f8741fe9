// The command runners: arguments after the command word, and the streams.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/common.h"

namespace cofrix::cli {

Result<void> runInit(const std::vector<std::string>& args, Streams io);
// Writes only to io.err: the service has no other output.
Result<void> runServe(const std::vector<std::string>& args, Streams io);
Result<void> runMount(const std::vector<std::string>& args, Streams io);
Result<void> runUnmount(const std::vector<std::string>& args, Streams io);
Result<void> runReload(const std::vector<std::string>& args, Streams io);
Result<void> runEncrypt(const std::vector<std::string>& args, Streams io);
Result<void> runTrash(const std::vector<std::string>& args, Streams io);
Result<void> runEdit(const std::vector<std::string>& args, Streams io);
Result<void> runUnprotect(const std::vector<std::string>& args, Streams io);
Result<void> runStatus(const std::vector<std::string>& args, Streams io);
Result<void> runLog(const std::vector<std::string>& args, Streams io);
Result<void> runPasswd(const std::vector<std::string>& args, Streams io);
Result<void> runConfig(const std::vector<std::string>& args, Streams io);
Result<void> runDoctor(const std::vector<std::string>& args, Streams io);
Result<void> runSetup(const std::vector<std::string>& args, Streams io);
Result<void> runUpdate(const std::vector<std::string>& args, Streams io);
Result<void> runTouchID(const std::vector<std::string>& args, Streams io);
// The service's one-authorization Touch ID helper process.
Result<void> runTouchIDHelper(const std::vector<std::string>& args, Streams io);

// The hidden command shell completion runs: the recorded protected paths
// that complete a word, one per line, in the word's form ("~/", relative or
// absolute); all of them, absolute, without one.
inline constexpr char kProtectedPathsCommand[] = "__protected-paths";
Result<void> runProtectedPaths(const std::vector<std::string>& args, Streams io);

// "Restart cofrix to apply the change:" and "  cofrix reload".
void printReloadNotice(std::ostream& out);
// The hidden keep-alive supervisor of the service on Linux without systemd.
Result<void> runSuperviseCommand(const std::vector<std::string>& args, Streams io);

}  // namespace cofrix::cli
