// The native tier of the biometric store for tests: an in-memory store
// whose outcomes a test scripts, and a record of what the wrapper tier did
// with the buffers it was handed. Linked into test binaries only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cofrix::testing {

struct ScriptedTouchID {
  struct Outcome {
    int32_t status = 0;
    std::optional<std::string> text;  // none: no error text handed out
  };
  bool available = true;
  std::optional<std::string> unavailableText;
  std::map<std::string, std::string> stored;  // identifier → secret
  std::optional<std::string> anySecret;       // stored under every identifier
  bool copyHangs = false;                     // a prompt nobody answers
  // Answers for the next store, copy, delete or exists calls, in order,
  // instead of using the store.
  std::deque<Outcome> next;
  std::vector<std::string> calls;  // "store <id>", "copy <id> <reason>", ...
  Outcome parent{0, std::nullopt};
  // The last secret buffer handed out by copy, and how it came back.
  const uint8_t* handedOut = nullptr;
  int64_t handedLength = 0;
  bool returned = false;       // it came back through cofrix_free_secret
  bool wipedOnReturn = false;  // all zeros once freed
};

// The one script of this test process; reset it in SetUp.
ScriptedTouchID& scriptedTouchID();
void resetScriptedTouchID();

}  // namespace cofrix::testing
