/*
 * Turns the update state into JSON and back, and replaces its file in one step. saveState writes
 * encodeState's text to a temporary file and moves it into place; loadState reads the file under a
 * size bound and rejects any version but 1.
 */
#include "update/state.h"

#include <fcntl.h>
#include <time.h>

#include <cstdio>

#include "base/fileio.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"

namespace cofrix::update {
std::string encodeState(const State& state) {
  json::Value v{{"version", 1}, {"checkedAt", formatWallTime(state.checkedAt)}};
  // Empty strings are left out, so loadState depends on stringMember accepting an absent member.
  if (!state.available.empty()) v["available"] = state.available;
  if (!state.lastNotified.empty()) v["lastNotified"] = state.lastNotified;
  return json::encodeIndented(v);
}

Result<State> loadState(const std::string& path) {
  UniqueFd fd = TRY(openFile(path, O_RDONLY));
  FdSource in(fd.get());
  json::Document doc = TRY(json::decodeBounded(in, kMaxStateFile));
  TRY(json::requireObject(doc));
  State state;
  state.version = TRY(json::intMember(doc, "version"));
  if (state.version != 1) return fail("unsupported update state version");
  std::string checked = TRY(json::stringMember(doc, "checkedAt"));
  if (!checked.empty()) state.checkedAt = TRY(parseWallTime(checked));
  state.available = TRY(json::stringMember(doc, "available"));
  state.lastNotified = TRY(json::stringMember(doc, "lastNotified"));
  return state;
}

Result<void> saveState(const std::string& path, State state) {
  state.version = 1;
  const std::string text = encodeState(state);
  const std::string dir = path::dir(path);
  TRY(makeDirectories(dir, 0700));
  // The temporary file is made in the target's directory because a rename is atomic only within
  // one file system. A failed write returns before replace, so the previous state stays.
  TemporaryFile tmp = TRY(TemporaryFile::create(dir, kStateTempPrefix, 0600, kStateTempSuffix));
  FdSink sink(tmp.fd());
  TRY_WRAP(sink.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
           "write " + tmp.path());
  return tmp.replace(path);
}

}  // namespace cofrix::update
