// The Linux binding's pixel source, chosen once: which source this session has, and how a
// source whose code is a module of its own is loaded. A module is found beside the program,
// where the build and the installation put it, never through the environment.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/x11-binding.h"

namespace rangemeter {

namespace {

const PixelSource* chosen = nullptr;

bool InWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && display[0] != '\0';
}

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
    chosen = InWaylandSession() ? OpenCastSource() : OpenRootSource();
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
