// What one answer to a prompt allows: the access its prompt named, to the
// run of the program that asked, and for a while to later runs of the same
// program (or, where the user chose so, of any program).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "host/process.h"

namespace cofrix::access {

enum Access : uint8_t {
  kReadAccess = 1,
  kWriteAccess = 2,
  kCreateAccess = 4,
};
using AccessSet = uint8_t;

// What an operation word needs: "read", "read/write", "truncate" (a write
// that reads nothing), "create", "edit".
AccessSet accessOf(std::string_view operation);

// Who a remembered approval reaches beyond the run that asked.
enum class ApprovalScope {
  kProgram,     // later runs of the same executable file
  kAnyProgram,  // every program of the user
};
std::string_view scopeName(ApprovalScope scope);  // "program", "any"
std::optional<ApprovalScope> parseScope(std::string_view name);

// The process behind a request, as far as it can be told.
struct Requester {
  std::optional<host::ProcessIdentity> run;
  std::optional<host::ExecutableIdentity> program;  // none when hidden
};

struct Approval {
  host::ProcessIdentity run;
  std::optional<host::ExecutableIdentity> program;
  AccessSet runAccess = 0;      // for the run that asked
  AccessSet laterAccess = 0;    // for later runs, within the window
  Clock::Instant runUntil{};
  Clock::Instant laterUntil{};  // the unlock window; past when there is none

  Clock::Instant expiry() const { return std::max(runUntil, laterUntil); }
  // Whether it answers this request by itself.
  bool covers(AccessSet needed, const Requester& who, ApprovalScope scope,
              Clock::Instant now) const;
  // Whether it was given to this requester, whatever the access.
  bool heldBy(const Requester& who, ApprovalScope scope, Clock::Instant now) const;
};

}  // namespace cofrix::access
