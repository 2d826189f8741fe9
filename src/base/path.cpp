/*
 * Reduces slash-separated paths to one short form by text alone, so symbolic links are not
 * considered. join, dir and absolute finish in clean and share its form, while base only cuts the
 * string.
 */
#include "base/path.h"

#include <unistd.h>

#include <vector>

namespace cofrix::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), so a trailing slash yields one last empty part, which is dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // "a/../../b" pops "a", keeps the second ".." and gives "../b"; a rooted "/../b" drops the
      // ".." and gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" yield "/" rather than an empty string.
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> absolute(std::string_view p) {
  if (isAbsolute(p)) return clean(p);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return failErrno("getwd");
  return join(buf, p);
}

}  // namespace cofrix::path
