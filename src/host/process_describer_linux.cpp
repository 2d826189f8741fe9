// On Linux an entry holds a pidfd: whether its process still runs is one
// poll, where reading /proc again would cost more than the open it describes.
#ifdef __linux__

#include "host/process_describer.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "base/unique_fd.h"
#include "host/process.h"

namespace cofrix::host {
namespace {

// Enough for the programs busy at one time; the rest are looked up afresh.
constexpr size_t kMaxEntries = 64;
// A pidfd of the thread itself rather than of its whole process.
constexpr unsigned kPidfdThread = 0200;  // O_EXCL

struct Entry {
  UniqueFd pidfd;
  ProcessDescription description;
};

UniqueFd openThreadPidfd(uint32_t tid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, tid, kPidfdThread)));
}

// Before Linux 6.9 there are no thread pidfds, and the process's stands in:
// the thread's ID could be reused only once that thread ended and the IDs
// wrapped around while its process ran on.
UniqueFd openProcessPidfd(uint32_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool exited(const Entry& entry) {
  pollfd p{entry.pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Whether the entry still names the process behind `tid`: the same run,
// and no exec of another program since.
bool current(const Entry& entry, uint32_t tid) {
  return !exited(entry) && processExecutable(tid) == entry.description.program;
}

}  // namespace

struct ProcessDescriber::Cache {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<const Entry>> byThread;

  std::shared_ptr<const Entry> find(uint32_t tid) {
    std::lock_guard lock(mu);
    auto it = byThread.find(tid);
    return it == byThread.end() ? nullptr : it->second;
  }

  void keep(uint32_t tid, std::shared_ptr<const Entry> entry) {
    std::lock_guard lock(mu);
    if (byThread.size() >= kMaxEntries) {
      std::erase_if(byThread, [](const auto& kept) { return exited(*kept.second); });
      if (byThread.size() >= kMaxEntries) byThread.erase(byThread.begin());
    }
    byThread.insert_or_assign(tid, std::move(entry));
  }
};

ProcessDescriber::ProcessDescriber() : cache_(std::make_unique<Cache>()) {}
ProcessDescriber::~ProcessDescriber() = default;

ProcessDescription ProcessDescriber::describe(uint32_t tid) {
  if (tid == 0) return {};
  if (auto cached = cache_->find(tid); cached && current(*cached, tid)) {
    return cached->description;
  }
  // Opened before the reads, so that a pidfd that still shows its thread
  // running afterwards vouches that they describe that very thread.
  auto entry = std::make_shared<Entry>();
  entry->pidfd = openThreadPidfd(tid);
  auto family = threadFamily(tid);
  if (!family) return {.pid = tid, .program = {}, .parentPid = 0, .parentProgram = {}};
  if (!entry->pidfd) entry->pidfd = openProcessPidfd(family->pid);
  entry->description = {family->pid, processExecutable(family->pid), family->parentPid,
                        processExecutable(family->parentPid)};
  if (entry->pidfd && !exited(*entry)) cache_->keep(tid, entry);
  return entry->description;
}

}  // namespace cofrix::host

#endif
