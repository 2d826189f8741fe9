/*
 * Runs endedRefused over short decision histories, oldest record first, and compares one flag per
 * record that says whether the record closed its request as a refusal. Records form one request
 * when PID, path and operation agree. A mistyped passphrase counts as a refusal only if no further
 * prompted answer follows it in that request.
 */
#include "access/request_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cofrix::access {
namespace {

// One record: a decision of process `pid` on `path`, read.
StoredRecord at(Decision decision, uint32_t pid, std::string path = "/home/u/.netrc",
                std::string operation = "read") {
  StoredRecord s;
  s.record.decision = decision;
  s.record.pid = pid;
  s.record.path = std::move(path);
  s.record.operation = std::move(operation);
  return s;
}

TEST(RequestOutcome, OnlyARequestsLastAnswerTellsWhetherItWasRefused) {
  constexpr auto W = Decision::kWrongPassphrase, G = Decision::kPromptedGranted,
                 C = Decision::kCancelled, R = Decision::kPromptedRefused,
                 M = Decision::kRemembered, T = Decision::kTouchID;
  // want[i] belongs to records[i]. In the case with other requests between the attempts, record 0
  // gives false because record 3 carries on the same request, while the cancellation of PID 3 on
  // /x is a request of its own and gives true.
  struct Case {
    const char* name;
    std::vector<StoredRecord> records;
    std::vector<bool> want;
  } cases[] = {
      {"mistyped, then right", {at(W, 1), at(G, 1)}, {false, false}},
      {"mistyped twice, then Touch ID", {at(W, 1), at(W, 1), at(T, 1)}, {false, false, false}},
      {"mistyped, then cancelled", {at(W, 1), at(C, 1)}, {false, true}},
      {"mistyped every time", {at(W, 1), at(W, 1), at(W, 1)}, {false, false, true}},
      // Three attempts end a request: the next prompt is another one.
      {"a new request after three mistypes",
       {at(W, 1), at(W, 1), at(W, 1), at(G, 1)},
       {false, false, true, false}},
      {"refused outright", {at(R, 1), at(G, 1)}, {true, false}},
      {"another process's answer is its own", {at(W, 1), at(G, 2)}, {true, false}},
      {"another file's answer is its own",
       {at(W, 1), at(G, 1, "/home/u/.aws/credentials")},
       {true, false}},
      {"another operation's answer is its own",
       {at(W, 1), at(G, 1, "/home/u/.netrc", "read/write")},
       {true, false}},
      {"other requests between the attempts",
       {at(W, 1), at(G, 2), at(C, 3, "/x"), at(G, 1)},
       {false, false, true, false}},
      {"a remembered answer was not asked", {at(W, 1), at(M, 1)}, {true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endedRefused(c.records), c.want) << c.name;
  }
}

}  // namespace
}  // namespace cofrix::access
