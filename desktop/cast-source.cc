// The desktop's screen cast as the Linux binding's pixel source, in a Wayland session: the cast's
// code is a module of its own (rangemeter-cast.so, desktop/cast-module.h), loaded only here, so
// that on X11 the program maps none of its libraries. The module is found beside the program,
// where the build and the installation put it, never through the environment.
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/cast-module.h"
#include "desktop/desktop.h"
#include "desktop/x11-binding.h"
#include "meter/constants.h"

namespace rangemeter {

namespace {

// The monitors as the X server lays them out, in its pixels.
struct Layout {
  int count;
  int rects[kMaxCastMonitors][4];  // x, y, width, height
};

// The loaded module, the image its spot is drawn from, and the monitors it was started for.
struct CastSource {
  const CastModule* module;
  XImage* block;
  Layout layout;
};

CastSource cast = {};

void PrintText(const char* text) { Print("%s", text); }

const CastHost host = {PrintText, PrintError};

// The module's path, from the program's own: an installation puts the module in the prefix
// (the parent of the program's directory), the build tree in the program's directory. Plain
// characters, not std::string, so that the program needs no C++ library of its own at run time.
void GetModulePath(char* path, size_t size) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || self[0] != '/') {
    Stop("rangemeter: cannot load the screen cast: the program's own path is unknown");
  }
  self[length] = '\0';
  int directory = static_cast<int>(std::strrchr(self, '/') - self) + 1;  // its '/' kept
  int prefix = 1;  // the root is its own parent
  for (int k = 0; k + 1 < directory; ++k) {
    prefix = self[k] == '/' ? k + 1 : prefix;
  }
  std::snprintf(path, size, "%.*s%s", prefix, self, RANGEMETER_CAST_MODULE);
  char built[PATH_MAX + sizeof RANGEMETER_CAST_MODULE];
  std::snprintf(built, sizeof built, "%.*s%s", directory, self, RANGEMETER_CAST_MODULE);
  if (access(path, F_OK) != 0 && access(built, F_OK) == 0) {
    std::snprintf(path, size, "%s", built);
  }
}

// Where the module or a library it needs cannot be loaded: dlerror's text names which.
const CastModule* LoadModule() {
  char path[PATH_MAX + sizeof RANGEMETER_CAST_MODULE];
  GetModulePath(path, sizeof path);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* entry = handle != nullptr ? dlsym(handle, kCastModuleEntry) : nullptr;
  if (entry == nullptr) {
    char line[1024];
    std::snprintf(line, sizeof line, "rangemeter: cannot load the screen cast: %s", dlerror());
    Stop(line);
  }
  // The module stays loaded for the rest of the run: its exit handlers are in it.
  auto* getModule = reinterpret_cast<const CastModule* (*)(const CastHost*)>(entry);
  return getModule(&host);
}

// Xwayland's RandR monitors, which follow the desktop's.
Layout ReadLayout() {
  Layout layout = {};
  int count = 0;
  XRRMonitorInfo* monitors =
      XRRGetMonitors(x11.display, RootWindow(x11.display, x11.screenNumber), True, &count);
  layout.count = std::min(count, kMaxCastMonitors);
  for (int k = 0; k < layout.count; ++k) {
    const XRRMonitorInfo& monitor = monitors[k];
    int rect[4] = {monitor.x, monitor.y, monitor.width, monitor.height};
    std::memcpy(layout.rects[k], rect, sizeof rect);
  }
  if (monitors != nullptr) {
    XRRFreeMonitors(monitors);
  }
  return layout;
}

bool LayoutChanged() {
  Layout now = ReadLayout();
  return now.count != cast.layout.count ||
         std::memcmp(now.rects, cast.layout.rects, sizeof now.rects) != 0;
}

// Starts the cast, with the kept token: the desktop may ask the user, as at the start.
void StartCast() {
  cast.layout = ReadLayout();
  CastGrant grant = {};
  if (cast.module->startSession(&grant, QuitTyped) == CastStart::kQuit) {
    std::exit(FinishOutput() ? 0 : 1);  // as the quit key ends a run
  }
  cast.module->openStreams(&grant);
}

// Once a pass: monitors added, removed or resized start the cast anew; a cast that ended
// otherwise ends the program. NOTE: a removed monitor's stream may end before Xwayland's
// monitors change: a cast that ended is taken as a change of monitors if they change within
// kMonitorChangeWaitMs.
void FollowMonitors() {
  bool ended = cast.module->sessionClosed() || cast.module->streamsLost();
  bool changed = cast.module->streamsResized() || LayoutChanged();
  auto start = std::chrono::steady_clock::now();
  while (ended && !changed) {
    if (std::chrono::steady_clock::now() - start >
        std::chrono::milliseconds(kMonitorChangeWaitMs)) {
      Stop("rangemeter: the desktop stopped sharing the screen");
    }
    Pause(kKeyWaitMs);
    changed = LayoutChanged();
  }
  if (changed) {
    // Until the new streams' first frames, the spot reads as off the screen.
    cast.module->releaseStreams();
    cast.module->closeSession();
    StartCast();
  }
}

POINT ReadCastPointer() {
  FollowMonitors();
  return cast.module->readPointer();
}

// The whole spot from the cast, its colors turned into the window's pixels for the drawing;
// black where no monitor is.
void CaptureCastSpot(int x0, int y0, Capture* capture) {
  capture->x0 = x0;
  capture->y0 = y0;
  cast.module->captureSpot(x0, y0, capture->pixels);
  for (int i = 0; i < kSpotSide; ++i) {
    for (int j = 0; j < kSpotSide; ++j) {
      COLORREF color = capture->pixels[i * kSpotSide + j];
      unsigned long pixel = 0;
      for (int c = 0; c < 3 && color != kInvalidColor; ++c) {
        const Channel& channel = x11.channels[c];
        unsigned long value = color >> (8 * c) & 0xFF;
        pixel |= (value * channel.mask + 127) / 255 << channel.shift;
      }
      XPutPixel(cast.block, j, i, pixel);
    }
  }
  capture->block = cast.block;
  capture->dx = 0;
  capture->dy = 0;
  // No round trip of this source brings the window's events in, as the roots' requests do.
  XPending(x11.display);
}

bool WaitForCast(int milliseconds) { return cast.module->waitForFrames(milliseconds); }

// The primary monitor's frames are in the pixels the spot is read in; Xwayland's screen may be
// in the desktop's logical pixels (GNOME with scale-monitor-framebuffer). The X server tells
// which monitor is primary, by its place, which the portal gives in the same pixels.
ScreenSize GetCastScreenSize() {
  POINT origin;
  ScreenSize size = GetRootScreenSize(&origin);
  cast.module->monitorSize(origin.x, origin.y, kFirstFrameWaitMs, &size.width, &size.height);
  return size;
}

void CloseCast() {
  cast.module->closeStreams();
  cast.module->closeSession();
}

const PixelSource castSource = {ReadCastPointer, CaptureCastSpot, WaitForCast, GetCastScreenSize,
                                CloseCast};

bool InWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && display[0] != '\0';
}

}  // namespace

const PixelSource* OpenCastSource() {
  cast.module = LoadModule();
  StartCast();
  cast.block = CreateClientImage(kSpotSide);
  return &castSource;
}

const PixelSource* OpenPixelSource() {
  return InWaylandSession() ? OpenCastSource() : OpenRootSource();
}

}  // namespace rangemeter
