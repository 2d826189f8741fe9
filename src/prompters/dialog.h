// A passphrase dialog shown by an external program that prints the entry on
// its standard output (osascript, an askpass program, zenity).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/rwlock.h"
#include "prompt/prompter.h"

namespace cofrix::prompt {

class DialogPrompter final : public Prompter {
 public:
  struct Program {
    // The command; the prompt text is appended as its last argument.
    std::vector<std::string> command;
    // Turns the prompt text into that argument; none passes it unchanged.
    std::function<std::string(std::string_view)> textArgument;
    // Askpass programs and zenity report a cancel with exit status 1.
    bool exitOneCancels = false;
  };

  explicit DialogPrompter(Program program) : program_(std::move(program)) {}
  Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) override;
  const Program& program() const { return program_; }

 private:
  Program program_;
  RWLock mu_;
};

}  // namespace cofrix::prompt
