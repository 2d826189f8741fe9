// On Linux an entry holds its thread's /proc directory open: checking it is
// one stat of the program it runs, which fails once that very thread is gone,
// also when its ID has been given to another since.
#ifdef __linux__

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/unique_fd.h"
#include "host/caller_identity.h"

namespace cofrix::host {
namespace {

// Enough for the programs busy at one time; the rest are looked up afresh.
constexpr size_t kMaxEntries = 64;

struct Entry {
  UniqueFd procDir;
  CallerIdentity caller;
};

// Whether the thread still runs the program file it was found running.
bool current(const Entry& entry) {
  struct stat st {};
  if (::fstatat(entry.procDir.get(), "exe", &st, 0) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == entry.caller.program->device &&
         static_cast<uint64_t>(st.st_ino) == entry.caller.program->inode;
}

}  // namespace

struct CallerIdentityCache::Entries {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<const Entry>> byThread;
};

CallerIdentityCache::CallerIdentityCache() : entries_(std::make_unique<Entries>()) {}
CallerIdentityCache::~CallerIdentityCache() = default;

CallerIdentity CallerIdentityCache::lookup(uint32_t tid) {
  if (tid == 0) return {};
  std::shared_ptr<const Entry> cached;
  {
    std::lock_guard lock(entries_->mu);
    if (auto it = entries_->byThread.find(tid); it != entries_->byThread.end()) cached = it->second;
  }
  if (cached && current(*cached)) return cached->caller;

  auto entry = std::make_shared<Entry>();
  entry->procDir = UniqueFd(::open(("/proc/" + std::to_string(tid)).c_str(),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
  entry->caller = callerIdentityOf(tid);
  // Only what can be checked later is kept: a hidden program cannot be.
  if (!entry->procDir || !entry->caller.run || !entry->caller.program ||
      !current(*entry)) {
    return entry->caller;
  }
  std::lock_guard lock(entries_->mu);
  auto& table = entries_->byThread;
  if (table.size() >= kMaxEntries) {
    std::erase_if(table, [](const auto& kept) { return !current(*kept.second); });
    if (table.size() >= kMaxEntries) table.erase(table.begin());
  }
  table.insert_or_assign(tid, entry);
  return entry->caller;
}

}  // namespace cofrix::host

#endif
