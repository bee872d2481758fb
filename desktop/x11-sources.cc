// The Linux binding's pixel source, chosen once, in one place: a table of the sources in order
// of preference, each entry saying only whether it can run here, as GLFW's table of platforms
// does; and how a source whose code is a module of its own is loaded. A module is found beside
// the program, where the build and the installation put it, never through the environment.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/linux-session.h"
#include "desktop/x11-binding.h"

namespace rangemeter {

namespace {

// What the session is, learnt once before any source is asked.
struct Session {
  bool wayland;   // WAYLAND_DISPLAY names a socket that takes a connection
  bool xwayland;  // the X server is Xwayland, whose roots hold neither the screen nor the pointer
};

Session session = {};

// One source the session may have: whether it can run here, and its opening.
struct SourceChoice {
  bool (*canRun)();
  const PixelSource* (*open)();
};

const PixelSource* chosen = nullptr;

// True where WAYLAND_DISPLAY names a socket that takes a connection. A name left behind (by a
// tmux server kept from a Wayland login, say) then makes the session the X server's, as GTK and
// Qt take it; and an unset runtime folder is found out here, before libwayland says so itself.
bool WaylandSocketConnects() {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (!GetWaylandSocketPath(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"),
                            address.sun_path, sizeof address.sun_path)) {
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return false;
  }
  // A compositor whose queue of connections is full is there all the same.
  bool connects = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                  errno == EAGAIN;
  close(fd);
  return connects;
}

bool InWaylandSession() { return session.wayland || session.xwayland; }

// The portal asks the user, once, but follows the pointer wherever it goes: preferred where it
// gives the pointer (GNOME, KDE Plasma, a wlroots desktop with such a portal).
bool CastGivesPointer() { return InWaylandSession() && PortalGivesPointer(); }

// The wlroots desktops' copy needs the compositor's socket: Xwayland's display alone does not
// lead to it.
bool WlrCopyOffered() { return session.wayland && ConnectWlrCopy(); }

bool RootsShowScreen() { return !InWaylandSession(); }

// What is left is a Wayland session where neither the cast nor the copy can run: the cast is
// started all the same, and says in one line why it cannot (no session bus, no portal, which
// package to install).
bool NothingElseRuns() { return true; }

const SourceChoice kSources[] = {
    {CastGivesPointer, OpenCastSource},
    {WlrCopyOffered, OpenWlrSource},
    {RootsShowScreen, OpenRootSource},
    {NothingElseRuns, OpenCastSource},
};

void CloseChosenSource() { chosen->close(); }

// The module's path, from the program's own: an installation puts the module in the prefix
// (the parent of the program's directory), the build tree in the program's directory. Plain
// characters, not std::string, so that the program needs no C++ library of its own at run time.
void GetModulePath(const char* file, const char* what, char* path, size_t size) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || self[0] != '/') {
    char line[256];
    std::snprintf(line, sizeof line,
                  "rangemeter: cannot load %s: the program's own path is unknown", what);
    Stop(line);
  }
  self[length] = '\0';
  int directory = static_cast<int>(std::strrchr(self, '/') - self) + 1;  // its '/' kept
  int prefix = 1;  // the root is its own parent
  for (int k = 0; k + 1 < directory; ++k) {
    prefix = self[k] == '/' ? k + 1 : prefix;
  }
  std::snprintf(path, size, "%.*s%s", prefix, self, file);
  char built[2 * PATH_MAX];
  std::snprintf(built, sizeof built, "%.*s%s", directory, self, file);
  if (access(path, F_OK) != 0 && access(built, F_OK) == 0) {
    std::snprintf(path, size, "%s", built);
  }
}

}  // namespace

// Opened at the first call, not before: the cast's sizes are known only once it streams.
const PixelSource* ChosenSource() {
  if (chosen == nullptr) {
    session.wayland = WaylandSocketConnects();
    session.xwayland = OnXwayland();
    for (const SourceChoice& source : kSources) {
      if (source.canRun()) {
        chosen = source.open();
        break;
      }
    }
    std::atexit(CloseChosenSource);
  }
  return chosen;
}

// Where the module or a library it needs cannot be loaded: dlerror's text names which.
void* LoadSourceModule(const char* file, const char* entry, const char* what) {
  char path[2 * PATH_MAX];
  GetModulePath(file, what, path, sizeof path);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* found = handle != nullptr ? dlsym(handle, entry) : nullptr;
  if (found == nullptr) {
    char line[1024];
    std::snprintf(line, sizeof line, "rangemeter: cannot load %s: %s", what, dlerror());
    Stop(line);
  }
  // The module stays loaded for the rest of the run: its exit handlers are in it.
  return found;
}

}  // namespace rangemeter
