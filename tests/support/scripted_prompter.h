// A prompter that gives prepared answers in order and records what it was asked.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "prompt/prompter.h"

namespace cofrix::testing {

class ScriptedPrompter final : public prompt::Prompter {
 public:
  explicit ScriptedPrompter(std::vector<std::string> answers)
      : answers_(answers.begin(), answers.end()) {}

  Result<SecretBytes> prompt(const Context&, const prompt::PromptRequest& request) override {
    asked.push_back(request);
    if (answers_.empty()) return fail(prompt::ErrAuthorizationCancelled);
    std::string answer = answers_.front();
    answers_.pop_front();
    return secretFrom(answer);
  }

  std::vector<prompt::PromptRequest> asked;

 private:
  std::deque<std::string> answers_;
};

}  // namespace cofrix::testing
