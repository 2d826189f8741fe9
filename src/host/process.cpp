#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "host/process.h"

namespace cofrix::host {

uint32_t processOfThread(uint32_t tid) {
#ifdef __APPLE__
  // macFUSE already names the process.
  return tid;
#else
  if (tid == 0) return 0;
  const std::string path = "/proc/" + std::to_string(tid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tid;
  // "Tgid:" is among the first lines.
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return tid;
  std::string_view text(buf, static_cast<size_t>(n));
  constexpr std::string_view kKey = "\nTgid:";
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return tid;
  text.remove_prefix(at + kKey.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint32_t tgid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tgid);
  if (ec != std::errc() || tgid == 0) return tid;
  return tgid;
#endif
}

}  // namespace cofrix::host
