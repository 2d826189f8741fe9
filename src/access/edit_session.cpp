#include <cerrno>
#include <exception>

#include "access/volume.h"
#include "control/control_attributes.h"
#include "vault/metadata.h"

namespace cofrix::access {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMonitorInterval = 1s;
// From the prompt's answer to the editor named: starting a program and one
// more request. A session whose owner never gets there (stopped, say) ends.
constexpr Duration kEditorDue = 10s;

}  // namespace

bool stillOpen(const EditSession& session, Clock::Instant now) {
  if (!host::stillRunning(session.owner)) return false;
  return session.editor ? host::stillRunning(*session.editor) : now < session.editorDue;
}

Result<void> Volume::checkSessionLimitsLocked(const std::string& key, std::string_view token,
                                              const host::ProcessIdentity& owner) const {
  size_t ofOwner = 0;
  for (const auto& [file, sessions] : editSessions_) {
    for (const auto& [t, session] : sessions) {
      // Replacing a session takes no further room.
      if (file == key && t == token) return {};
      if (session.owner == owner) ++ofOwner;
    }
  }
  auto table = editSessions_.find(key);
  const size_t onFile = table == editSessions_.end() ? 0 : table->second.size();
  if (onFile >= kMaxEditSessionsPerFile || ofOwner >= kMaxEditSessionsPerOwner) {
    return fail(Error::fromErrno(EUSERS, "too many edit sessions"));
  }
  return {};
}

Result<void> Volume::beginEditSession(const Context& ctx, std::string_view virtualPath,
                                      std::string_view token, uint32_t ownerPID) {
  TRY(control::validateEditSessionToken(token));
  // The owner as one run of its program: a reused PID does not inherit it.
  const auto owner = host::processIdentity(ownerPID);
  if (!owner) return fail("edit session caller is unavailable");
  std::string key = vault::metadataKey(virtualPath);
  {
    // Refused before anyone is asked.
    std::lock_guard lock(tablesMu_);
    TRY(checkSessionLimitsLocked(key, token, *owner));
  }
  // The prompt names the owner, whatever the token carries.
  Caller caller = ctx.caller().value_or(Caller{});
  caller.pid = ownerPID;
  auto identity = TRY(unlockIdentity(ctx.withCaller(caller), virtualPath, "edit"));

  std::lock_guard lock(tablesMu_);
  TRY(checkSessionLimitsLocked(key, token, *owner));
  TRY(ensureMonitorLocked());
  editSessions_[key].insert_or_assign(
      std::string(token),
      EditSession{std::move(identity), *owner, std::nullopt, clock_.now() + kEditorDue});
  return {};
}

Result<void> Volume::setEditSessionEditor(std::string_view virtualPath, std::string_view token,
                                          uint32_t callerPID, uint32_t editorPID) {
  TRY(control::validateEditSessionToken(token));
  const std::string key = vault::metadataKey(virtualPath);
  const auto caller = host::processIdentity(callerPID);
  // A child of the owner's: its parent is the owner's PID while the owner
  // runs, and it started no earlier than the owner. Until the owner waits
  // for it, its PID stays its own, also once it has exited.
  const auto family = host::threadFamily(editorPID);
  const auto editor = host::processIdentity(editorPID);
  std::lock_guard lock(tablesMu_);
  auto table = editSessions_.find(key);
  if (table == editSessions_.end()) return fail(Error::fromErrno(ENOENT));
  auto session = table->second.find(std::string(token));
  if (session == table->second.end()) return fail(Error::fromErrno(ENOENT));
  EditSession& s = session->second;
  if (!caller || *caller != s.owner || s.editor) return fail(Error::fromErrno(EPERM));
  if (!family || family->pid != editorPID || family->parentPid != s.owner.pid ||
      (editor && editor->started < s.owner.started) || !host::stillRunning(s.owner)) {
    return fail(Error::fromErrno(EPERM, "the editor is not a child of the edit session's owner"));
  }
  if (!editor) {
    // Done already: the session ends with it.
    table->second.erase(session);
    if (table->second.empty()) editSessions_.erase(table);
    return {};
  }
  s.editor = *editor;
  return {};
}

Result<void> Volume::endEditSession(std::string_view virtualPath, std::string_view token,
                                    uint32_t callerPID) {
  TRY(control::validateEditSessionToken(token));
  const std::string key = vault::metadataKey(virtualPath);
  const auto caller = host::processIdentity(callerPID);
  std::lock_guard lock(tablesMu_);
  auto table = editSessions_.find(key);
  if (table == editSessions_.end()) return {};
  auto session = table->second.find(std::string(token));
  if (session == table->second.end()) return {};
  if (!caller || *caller != session->second.owner) {
    return fail(Error::fromErrno(EPERM));
  }
  table->second.erase(session);
  if (table->second.empty()) editSessions_.erase(table);
  return {};
}

Result<void> Volume::ensureMonitorLocked() {
  if (monitorRunning_) return {};
  // A monitor that found nothing to watch has released tablesMu_ for good,
  // so joining it here waits for nothing but its return.
  if (monitor_.joinable()) monitor_.join();
  try {
    monitor_ = std::jthread([this](std::stop_token stop) { monitorEditSessions(stop); });
  } catch (const std::exception&) {
    return fail(Error::fromErrno(EAGAIN, "start edit session monitor"));
  }
  monitorRunning_ = true;
  return {};
}

void Volume::monitorEditSessions(std::stop_token stop) {
  while (clock_.sleepFor(stop, kMonitorInterval)) {
    std::lock_guard lock(tablesMu_);
    for (auto table = editSessions_.begin(); table != editSessions_.end();) {
      std::erase_if(table->second,
                    [&](const auto& entry) { return !stillOpen(entry.second, clock_.now()); });
      table = table->second.empty() ? editSessions_.erase(table) : std::next(table);
    }
    if (editSessions_.empty()) {
      monitorRunning_ = false;
      return;
    }
  }
  std::lock_guard lock(tablesMu_);
  monitorRunning_ = false;
}

}  // namespace cofrix::access
