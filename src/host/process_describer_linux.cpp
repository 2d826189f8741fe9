// On Linux an entry holds its thread's /proc directory open: reading the
// program through it is one call, which fails once that very thread is gone,
// also when its ID has been given to another since.
#ifdef __linux__

#include "host/process_describer.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/unique_fd.h"
#include "host/process.h"

namespace cofrix::host {
namespace {

// Enough for the programs busy at one time; the rest are looked up afresh.
constexpr size_t kMaxEntries = 64;

struct Entry {
  UniqueFd procDir;
  ProcessDescription description;
};

UniqueFd openProcDir(uint32_t tid) {
  const std::string path = "/proc/" + std::to_string(tid);
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The program the thread runs now; nothing once it has exited.
std::optional<std::string> programOf(const UniqueFd& procDir) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(procDir.get(), "exe", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

// The parent the thread's process has now: another once its parent exits.
std::optional<uint32_t> parentOf(const UniqueFd& procDir) {
  UniqueFd fd(::openat(procDir.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  // The program's name may hold anything: fields start after the last ')',
  // the state first, the parent next.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  text.remove_prefix(close + 4);
  uint32_t parent = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parent);
  if (ec != std::errc() || end == text.data() + text.size() || *end != ' ') return std::nullopt;
  return parent;
}

// Whether the entry still names the thread: the same run, no exec of
// another program since, and the same parent.
bool current(const Entry& entry) {
  return programOf(entry.procDir) == entry.description.program &&
         parentOf(entry.procDir) == entry.description.parentPid;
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
      std::erase_if(byThread, [](const auto& kept) { return !programOf(kept.second->procDir); });
      if (byThread.size() >= kMaxEntries) byThread.erase(byThread.begin());
    }
    byThread.insert_or_assign(tid, std::move(entry));
  }
};

ProcessDescriber::ProcessDescriber() : cache_(std::make_unique<Cache>()) {}
ProcessDescriber::~ProcessDescriber() = default;

ProcessDescription ProcessDescriber::describe(uint32_t tid) {
  if (tid == 0) return {};
  if (auto cached = cache_->find(tid); cached && current(*cached)) return cached->description;
  const ProcessDescription gone{
      .pid = tid, .program = {}, .parentPid = 0, .parentProgram = {}, .name = {}, .command = {}};
  auto entry = std::make_shared<Entry>();
  entry->procDir = openProcDir(tid);
  auto family = threadFamily(tid);
  if (!entry->procDir || !family) return gone;
  auto program = programOf(entry->procDir);
  Requester who = describeRequester(family->pid, program.value_or(""), own_);
  entry->description = {family->pid,         std::move(who.program),
                        family->parentPid,   processExecutable(family->parentPid),
                        std::move(who.name), std::move(who.command)};
  // A program read through the directory vouches that the thread was alive
  // after its family was read.
  if (program) cache_->keep(tid, entry);
  return entry->description;
}

}  // namespace cofrix::host

#endif
