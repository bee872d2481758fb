// What the Linux binding reads of the session before it chooses where the pointer and the spot
// come from: where the Wayland socket is, found as libwayland finds it, so that the program can
// ask whether a compositor is there before libwayland is asked (which prints lines of its own),
// what says that an X server is Xwayland, and which desktop the session names. Pure functions,
// for the unit tests.
#ifndef RANGEMETER_DESKTOP_LINUX_SESSION_H_
#define RANGEMETER_DESKTOP_LINUX_SESSION_H_

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace rangemeter {

/// The prefix of Xwayland's RandR output names where the compositor names no outputs, and
/// before Xwayland 23.1 (which has the XWAYLAND extension) always.
constexpr char kXwaylandOutputPrefix[] = "XWAYLAND";

/// The socket's path for WAYLAND_DISPLAY display and XDG_RUNTIME_DIR runtime (either null when
/// unset) into path, as libwayland builds it: an absolute display as it is, a name in the
/// runtime folder. False where there is none: no display named, a name with no absolute runtime
/// folder, or a path longer than a socket's address holds (size, its terminator included).
inline bool GetWaylandSocketPath(const char* display, const char* runtime, char* path,
                                 size_t size) {
  if (display == nullptr || display[0] == '\0') {
    return false;
  }
  int length = 0;
  if (display[0] == '/') {
    length = std::snprintf(path, size, "%s", display);
  } else if (runtime != nullptr && runtime[0] == '/') {
    length = std::snprintf(path, size, "%s/%s", runtime, display);
  } else {
    return false;
  }
  return length > 0 && static_cast<size_t>(length) < size;
}

/// True for the name of a RandR output that Xwayland made.
inline bool IsXwaylandOutputName(const char* name) {
  return std::strncmp(name, kXwaylandOutputPrefix, sizeof kXwaylandOutputPrefix - 1) == 0;
}

/// True where the list (XDG_CURRENT_DESKTOP: names split by colons, as "ubuntu:GNOME"; null
/// when unset) names the desktop, in any case.
inline bool DesktopsName(const char* list, const char* desktop) {
  size_t wanted = std::strlen(desktop);
  for (const char* at = list; at != nullptr && *at != '\0';) {
    size_t length = std::strcspn(at, ":");
    if (length == wanted && strncasecmp(at, desktop, length) == 0) {
      return true;
    }
    at += length + (at[length] == ':' ? 1 : 0);
  }
  return false;
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_LINUX_SESSION_H_
