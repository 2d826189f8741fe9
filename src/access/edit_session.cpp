#include <cerrno>

#include "access/volume.h"
#include "vault/metadata.h"

namespace cofrix::access {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMonitorInterval = 1s;

}  // namespace

Result<void> Volume::beginEditSession(const Context& ctx, std::string_view virtualPath,
                                      std::string_view token, uint32_t ownerPID) {
  TRY(validateEditSessionToken(token));
  if (ownerPID == 0) return fail("edit session caller is unavailable");
  // The prompt names the owner, whatever the token carries.
  Caller owner = ctx.caller().value_or(Caller{});
  owner.pid = ownerPID;
  auto identity = TRY(unlockIdentity(ctx.withCaller(owner), virtualPath, "edit"));

  std::string key = vault::metadataKey(virtualPath);
  {
    std::lock_guard lock(unlockMu_);
    editSessions_[key].insert_or_assign(std::string(token),
                                        EditSession{std::move(identity), ownerPID});
  }
  startMonitor(std::move(key), std::string(token), ownerPID);
  return {};
}

Result<void> Volume::endEditSession(std::string_view virtualPath, std::string_view token,
                                    uint32_t callerPID) {
  TRY(validateEditSessionToken(token));
  const std::string key = vault::metadataKey(virtualPath);
  std::lock_guard lock(unlockMu_);
  auto table = editSessions_.find(key);
  if (table == editSessions_.end()) return {};
  auto session = table->second.find(std::string(token));
  if (session == table->second.end()) return {};
  if (callerPID == 0 || callerPID != session->second.ownerPID) {
    return fail(Error::fromErrno(EPERM));
  }
  table->second.erase(session);
  if (table->second.empty()) editSessions_.erase(table);
  return {};
}

void Volume::monitorEditSession(std::stop_token stop, std::string key, std::string token,
                                uint32_t ownerPID) {
  while (clock_.sleepFor(stop, kMonitorInterval)) {
    std::lock_guard lock(unlockMu_);
    auto table = editSessions_.find(key);
    if (table == editSessions_.end()) return;
    auto session = table->second.find(token);
    if (session == table->second.end() || session->second.ownerPID != ownerPID) return;
    if (!processAlive(ownerPID)) {
      table->second.erase(session);
      if (table->second.empty()) editSessions_.erase(table);
      return;
    }
  }
}

void Volume::startMonitor(std::string key, std::string token, uint32_t ownerPID) {
  std::lock_guard lock(monitorsMu_);
  // Monitors of ended sessions are joined here rather than by themselves.
  std::erase_if(monitors_, [](const Monitor& m) { return m.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  monitors_.push_back(Monitor{
      finished,
      std::jthread([this, finished, key = std::move(key), token = std::move(token),
                    ownerPID](std::stop_token stop) {
        monitorEditSession(stop, key, token, ownerPID);
        finished->store(true);
      })});
}

}  // namespace cofrix::access
