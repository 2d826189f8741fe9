// The mount table and unmounting on Linux: /proc/self/mountinfo, umount2
// as root and fusermount3 otherwise.
#ifdef __linux__

#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "host/mount_table.h"

namespace cofrix::host {
namespace {


// Undoes the kernel's octal escapes of space, tab, newline and backslash.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash counts as an escape only with three octal digits after it; otherwise it is
    // copied as it stands. The length test comes first, so a short tail such as "\04" is not read
    // past its end.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // The digits are base eight: "\040" gives 0*64 + 4*8 + 0 = 32, a space. The skip of three
      // keeps the digits themselves out of the result.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Runs of spaces yield no empty fields. The pieces are views into the line's text, which must
// outlive them.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "major:minor"; 0 when the field is not that.
dev_t parseDevice(std::string_view field) {
  const char* end = field.data() + field.size();
  unsigned major = 0, minor = 0;
  // from_chars stops at the first character that is no digit, which must be the colon. "0:52"
  // gives major 0 and minor 52; "0:52x" is refused because the second number does not reach the
  // end.
  auto [colon, bad] = std::from_chars(field.data(), end, major);
  if (bad != std::errc() || colon == end || *colon != ':') return 0;
  auto [last, badMinor] = std::from_chars(colon + 1, end, minor);
  if (badMinor != std::errc() || last != end) return 0;
  return makedev(major, minor);
}

Result<std::string> readMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return failErrno("open /proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Neither form waits on the server, but each is bounded anyway: a command
// that repairs a wedged mount must not become wedged itself.
Result<void> fusermount(std::vector<std::string> args) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  SubprocessOptions options;
  options.argv = {"fusermount3"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto ran = runSubprocess(ctx, options);
  // The command has finished or failed by now, so the timeout is released before either outcome is
  // returned.
  cancel();
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace

std::vector<MountRecord> parseMountInfo(std::string_view text) {
  // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  std::vector<MountRecord> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The view moves on before the line is judged, so the `continue` below cannot loop on a bad
    // line. A last line without a newline leaves it empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto fields = splitSpaces(line);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so type and source are located from the lone "-",
    // which needs two fields after it. Device and mount point stand before the optional part and
    // keep indexes 2 and 4.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    out.push_back({unescape(fields[4]), unescape(*(dash + 1)), unescape(*(dash + 2)),
                   parseDevice(fields[2])});
  }
  return out;
}

Result<std::vector<MountRecord>> readMountTable() {
  std::string text = TRY(readMountInfo());
  return parseMountInfo(text);
}

// Root asks the kernel directly; other users may not call umount2 on the mount and go through the
// fusermount3 helper.
Result<void> unmountPlain(const std::string& p) {
  if (::geteuid() == 0) {
    if (::umount2(p.c_str(), 0) == 0) return {};
    return failErrno("unmount " + p);
  }
  auto r = fusermount({"-u", p});
  if (!r) return failWrap("unmount " + p, r.error());
  return {};
}

Result<void> unmountPath(const std::string& p) {
  if (unmountPlain(p)) return {};
  if (::geteuid() == 0) {
    // MNT_DETACH takes the mount out of the directory tree at once and finishes when its last user
    // lets go, so a busy mount does not refuse. The "-uz" below asks fusermount3 for the same lazy
    // unmount.
    if (::umount2(p.c_str(), MNT_DETACH) == 0) return {};
    return failErrno("unmount " + p);
  }
  auto forced = fusermount({"-uz", p});
  if (!forced) return failWrap("unmount " + p, forced.error());
  return {};
}

}  // namespace cofrix::host

#endif
