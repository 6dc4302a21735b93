/*
 * Reports a graphical session when DISPLAY or WAYLAND_DISPLAY is set and not empty.
 */
#include <cstdlib>

#include "platform/platform.hpp"

namespace vt::platform {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

}  // namespace vt::platform
