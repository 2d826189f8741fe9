// Whether this process can show windows: a display server is named in the
// environment (X11's DISPLAY or Wayland's WAYLAND_DISPLAY).
#pragma once

#include <cstdlib>
#include <initializer_list>

namespace cofrix {

inline bool inGraphicalSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace cofrix
