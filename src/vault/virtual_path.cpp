/*
 * Checks and converts the names of a protected file. VirtualPath::parse validates first and cleans
 * after, so an object it returns holds a cleaned path that passed the checks; the free functions
 * take plain strings and refuse only what their own conversion cannot use. All of it is lexical:
 * nothing here looks at the disk.
 */
#include "vault/virtual_path.h"

#include "base/path.h"
#include "base/utf8.h"
#include "vault/layout.h"

namespace cofrix::vault {

Result<VirtualPath> VirtualPath::parse(std::string_view virtualPath) {
  TRY(validateRelativePath(virtualPath));
  return VirtualPath(path::clean(virtualPath));
}

Result<VirtualPath> VirtualPath::ofMountRelative(std::string_view mountRelative) {
  return parse(virtualPathOf(mountRelative));
}

Result<std::string> VirtualPath::hostPath() const { return originalPath(path_); }

std::string VirtualPath::promptPath() const { return vault::promptPath(path_); }

Result<void> validateRelativePath(std::string_view virtualPath) {
  if (virtualPath.empty() || virtualPath == ".") return {};
  if (virtualPath.find('\0') != std::string_view::npos)
    return fail("virtual path contains a NUL byte");
  if (virtualPath.front() == '/') return fail("absolute virtual path is not allowed");
  // Judged after cleaning, so that dots cannot hide where a path leads: "a/../b" is "b" and
  // passes, "a/../../b" is "../b" and fails, and a reserved first part is found behind "x/.." too.
  std::string cleaned = path::clean(virtualPath);
  if (cleaned == ".." || cleaned.starts_with("../")) return fail("virtual path escapes the volume");
  std::string_view first = std::string_view(cleaned).substr(0, cleaned.find('/'));
  if (first == kInternalDir) return fail("reserved virtual path");
  return {};
}

Result<void> validateName(std::string_view name) {
  // The length 2 is needed: without it the literal would end at its NUL and only "/" would be
  // looked for.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fail("invalid virtual name");
  // The index is JSON text, which could not hold such a name as it is.
  if (!isValidUtf8(name)) return fail("virtual name is not valid UTF-8");
  return {};
}

Result<std::string> originalPath(std::string_view virtualPath) {
  const std::string cleaned = path::clean(virtualPath);
  const std::string prefix = std::string(kFilesDir) + "/";
  // The slash in the prefix makes "files" itself fail, and "filesystem/a" too.
  if (!cleaned.starts_with(prefix))
    return fail(std::string(virtualPath) + " is not an absolute-path storage entry");
  std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  if (rest.empty() || rest == ".") return fail("storage entry does not identify a file");
  return path::join("/", rest);
}

std::string metadataKey(std::string_view virtualPath) {
  if (virtualPath.empty() || virtualPath == ".") return "";
  return path::clean(virtualPath);
}

std::string virtualPathOf(std::string_view mountRelative) {
  if (mountRelative.empty()) return kFilesDir;
  return path::join(kFilesDir, mountRelative);
}

std::string promptPath(std::string_view virtualPath) {
  std::string cleaned = path::clean(virtualPath);
  std::string_view p = cleaned;
  const std::string files = std::string(kFilesDir) + "/";
  if (p.starts_with(files)) p.remove_prefix(files.size());
  // For a path such as "/home/a", with no "files/" to strip: the result has one leading slash, not
  // two.
  if (p.starts_with("/")) p.remove_prefix(1);
  return "/" + std::string(p);
}

}  // namespace cofrix::vault
