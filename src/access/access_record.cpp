/*
 * Turns access records into single JSON lines and back, and sorts the decisions they carry into
 * refusals and prompted answers. One constant table pairs decisions with their stored words.
 * Encoding, decoding and the list of names all read it, so a word taken from the table on writing
 * is found again on reading. Decoding stops at the first member that does not fit and returns an
 * error, not a partly filled record. The functions share no changing state and can be called in
 * any order.
 */
#include "access/access_record.h"

#include <array>
#include <limits>
#include <utility>

#include "base/json.h"

namespace cofrix::access {
namespace {

// These words are stored in log files: once one is changed, records written with the old word no
// longer decode. The rows keep the enumeration's order, since decisionNames() hands them out as
// they stand. A new decision needs a row here and the array size raised.
constexpr std::array<std::pair<Decision, std::string_view>, 14> kDecisionNames{{
    {Decision::kPromptedGranted, "prompted-granted"},
    {Decision::kPromptedRefused, "prompted-refused"},
    {Decision::kCancelled, "cancelled"},
    {Decision::kWrongPassphrase, "wrong-passphrase"},
    {Decision::kRemembered, "remembered"},
    {Decision::kEditSession, "edit-session"},
    {Decision::kTouchID, "touchid"},
    {Decision::kLinkMissing, "link-missing"},
    {Decision::kRetentionEnded, "retention-ended"},
    {Decision::kVersionKept, "version-kept"},
    {Decision::kReprotected, "reprotected"},
    {Decision::kRestored, "restored"},
    {Decision::kDeleted, "deleted"},
    {Decision::kChangedOutside, "changed-outside"},
}};

// A line is one record; anything longer is not one of ours.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

std::string_view decisionName(Decision decision) {
  for (const auto& [d, name] : kDecisionNames)
    if (d == decision) return name;
  // Reached only for a value without a row in the table. parseDecision() does not know this word,
  // so a record stored with it would not decode.
  return "unknown";
}

std::optional<Decision> parseDecision(std::string_view name) {
  for (const auto& [d, known] : kDecisionNames)
    if (known == name) return d;
  return std::nullopt;
}

std::vector<std::string_view> decisionNames() {
  std::vector<std::string_view> names;
  for (const auto& entry : kDecisionNames) names.push_back(entry.second);
  return names;
}

// Covers the three refusals and the two ways of granting at a prompt. endedRefused() relies on
// this to tell another attempt at the passphrase from an unrelated record.
bool isPrompted(Decision decision) {
  return isRefusal(decision) || decision == Decision::kPromptedGranted ||
         decision == Decision::kTouchID;
}

bool isRefusal(Decision decision) {
  return decision == Decision::kPromptedRefused || decision == Decision::kCancelled ||
         decision == Decision::kWrongPassphrase;
}

// Written member by member: the writer encodes every record, and building a
// JSON value first would cost more than the rest of the record.
std::string encodeRecord(const AccessRecord& record) {
  std::string out;
  // Only a size hint: name, command and escapes are not counted, and the string grows when they
  // need more.
  out.reserve(160 + record.path.size() + record.program.size() + record.parentProgram.size());
  auto text = [&](std::string_view name, std::string_view value) {
    // Empty output marks the first member, which opens the object. The number lambda always starts
    // with a comma, so a text member has to come first.
    out += out.empty() ? "{" : ",";
    json::appendQuoted(out, name);
    out += ':';
    json::appendQuoted(out, value);
  };
  auto number = [&](std::string_view name, uint32_t value) {
    out += ',';
    json::appendQuoted(out, name);
    out += ':';
    out += std::to_string(value);
  };
  text("time", formatWallTime(record.time));
  text("decision", decisionName(record.decision));
  text("operation", record.operation);
  text("path", record.path);
  // A pid of 0 or an empty program, both meaning unknown, is still written, unlike an empty name
  // or command.
  number("pid", record.pid);
  text("program", record.program);
  number("parentPid", record.parentPid);
  text("parent", record.parentProgram);
  // Only when known: most records have neither.
  if (!record.name.empty()) text("name", record.name);
  if (!record.command.empty()) text("command", record.command);
  out += '}';
  return out;
}

Result<AccessRecord> decodeRecord(std::string_view line) {
  const json::Document doc = TRY(json::decodeBounded(line, kMaxLine));
  if (!doc.is_object()) return fail("access record is not an object");
  AccessRecord r;
  const std::string timeText = TRY(json::stringMember(doc, "time"));
  auto time = TRY(parseWallTime(timeText));
  // TRY has only taken off the parse error; the value inside can still be absent.
  if (!time) return fail("access record has no time");
  r.time = *time;
  const std::string decision = TRY(json::stringMember(doc, "decision"));
  auto known = parseDecision(decision);
  if (!known) return fail("unknown access decision");
  r.decision = *known;
  r.operation = TRY(json::stringMember(doc, "operation"));
  r.path = TRY(json::stringMember(doc, "path"));
  if (r.operation.empty() || r.path.empty()) return fail("access record has no operation or path");
  // The casts to uint32_t rely on this bound: 4294967296 would wrap to 0, which stands for an
  // unknown process.
  constexpr uint64_t kMaxPid = std::numeric_limits<uint32_t>::max();
  r.pid = static_cast<uint32_t>(TRY(json::unsignedMember(doc, "pid", kMaxPid, "uint32")));
  r.program = TRY(json::stringMember(doc, "program"));
  r.parentPid =
      static_cast<uint32_t>(TRY(json::unsignedMember(doc, "parentPid", kMaxPid, "uint32")));
  r.parentProgram = TRY(json::stringMember(doc, "parent"));
  // Older records have neither.
  if (json::findMember(doc, "name")) r.name = TRY(json::stringMember(doc, "name"));
  // An absent command leaves the field empty, which matches encodeRecord() leaving an empty one
  // out.
  if (json::findMember(doc, "command")) r.command = TRY(json::stringMember(doc, "command"));
  return r;
}

}  // namespace cofrix::access
