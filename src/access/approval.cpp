#include "access/approval.h"

namespace cofrix::access {
namespace {

// The very run: a process that has since exec'd another program is not the
// one the user was shown.
bool sameRun(const Approval& a, const Requester& who) {
  return who.run && *who.run == a.run && who.program == a.program;
}

bool laterRun(const Approval& a, const Requester& who, ApprovalScope scope) {
  if (scope == ApprovalScope::kAnyProgram) return true;
  // A program that hides its executable cannot be told from any other.
  return a.program && who.program && *who.program == *a.program;
}

}  // namespace

AccessSet accessOf(std::string_view operation) {
  if (operation == "read") return kReadAccess;
  if (operation == "truncate") return kWriteAccess;
  if (operation == "create") return kCreateAccess;
  // "read/write", "edit" and anything unknown: the most.
  return kReadAccess | kWriteAccess;
}

std::string_view scopeName(ApprovalScope scope) {
  return scope == ApprovalScope::kAnyProgram ? "any" : "program";
}

std::optional<ApprovalScope> parseScope(std::string_view name) {
  if (name == "program") return ApprovalScope::kProgram;
  if (name == "any") return ApprovalScope::kAnyProgram;
  return std::nullopt;
}

bool Approval::covers(AccessSet needed, const Requester& who, ApprovalScope scope,
                      Clock::Instant now) const {
  if (now < runUntil && sameRun(*this, who) && (needed & runAccess) == needed) return true;
  return now < laterUntil && laterRun(*this, who, scope) && (needed & laterAccess) == needed;
}

bool Approval::heldBy(const Requester& who, ApprovalScope scope, Clock::Instant now) const {
  return (now < runUntil && sameRun(*this, who)) || (now < laterUntil && laterRun(*this, who, scope));
}

}  // namespace cofrix::access
