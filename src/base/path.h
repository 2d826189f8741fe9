// Lexical path operations (no file system access, except absolute() which
// asks for the current directory).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::path {

// The shortest equivalent path: no doubled or trailing "/", no "." and no
// ".." that can be resolved lexically; "" becomes ".".
std::string clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result.
std::string join(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("/a/b" → "/a", "a" → ".").
std::string dir(std::string_view p);
// The last element ("/a/b/" → "b", "/" → "/", "" → ".").
std::string base(std::string_view p);
bool isAbsolute(std::string_view p);
// Relative paths are taken from the current directory; the result is clean.
Result<std::string> absolute(std::string_view p);

}  // namespace cofrix::path
