// The desktop's screen cast as the Linux binding's pixel source, in a Wayland session: the cast's
// code is a module of its own (rangemeter-cast.so, desktop/cast/), loaded only here, so that on
// X11 the program maps none of its libraries.
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/cast/cast-module.h"
#include "desktop/desktop.h"
#include "desktop/terminal-keys.h"
#include "desktop/x11-binding.h"
#include "desktop/x11-pixels.h"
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

CastSource screenCast = {};

void PrintText(const char* text) { Print("%s", text); }

const CastHost host = {PrintText, PrintError};

const CastModule* LoadCastModule() {
  void* entry = LoadSourceModule(RANGEMETER_CAST_MODULE, kCastModuleEntry, "the screen cast");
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
  return now.count != screenCast.layout.count ||
         std::memcmp(now.rects, screenCast.layout.rects, sizeof now.rects) != 0;
}

// Starts the cast, with the kept token: the desktop may ask the user, as at the start.
void StartCast() {
  screenCast.layout = ReadLayout();
  CastGrant grant = {};
  if (screenCast.module->startSession(&grant, QuitTyped) == CastStart::kQuit) {
    std::exit(FinishOutput() ? 0 : 1);  // as the quit key ends a run
  }
  screenCast.module->openStreams(&grant);
}

// Once a pass: monitors added, removed or resized start the cast anew; a cast that ended
// otherwise ends the program. NOTE: a removed monitor's stream may end before Xwayland's
// monitors change: a cast that ended is taken as a change of monitors if they change within
// kMonitorChangeWaitMs.
void FollowMonitors() {
  bool ended = screenCast.module->sessionClosed() || screenCast.module->streamsLost();
  bool changed = screenCast.module->streamsResized() || LayoutChanged();
  long long start = NowMs();
  while (ended && !changed) {
    if (NowMs() - start > kMonitorChangeWaitMs) {
      Stop("rangemeter: the desktop stopped sharing the screen");
    }
    Pause(kKeyWaitMs);
    changed = LayoutChanged();
  }
  if (changed) {
    // Until the new streams' first frames, the spot reads as off the screen.
    screenCast.module->releaseStreams();
    screenCast.module->closeSession();
    StartCast();
  }
}

POINT ReadCastSourcePointer() {
  FollowMonitors();
  return screenCast.module->readPointer();
}

// The whole spot from the cast, its colors turned into the window's pixels for the drawing;
// black where no monitor is.
void CaptureCastSourceSpot(int x0, int y0, Capture* capture) {
  capture->x0 = x0;
  capture->y0 = y0;
  screenCast.module->captureSpot(x0, y0, capture->pixels);
  for (int i = 0; i < kSpotSide; ++i) {
    for (int j = 0; j < kSpotSide; ++j) {
      COLORREF color = capture->pixels[i * kSpotSide + j];
      unsigned long pixel = 0;
      for (int c = 0; c < 3 && color != kInvalidColor; ++c) {
        const Channel& channel = x11.channels[c];
        pixel |= NarrowComponent(color >> (8 * c) & 0xFF, channel.bits) << channel.shift;
      }
      XPutPixel(screenCast.block, j, i, pixel);
    }
  }
  capture->block = screenCast.block;
  capture->dx = 0;
  capture->dy = 0;
  // No round trip of this source brings the window's events in, as the roots' requests do.
  XPending(x11.display);
}

bool WaitForCastSource(int milliseconds) { return screenCast.module->waitForFrames(milliseconds); }

// The primary monitor's frames are in the pixels the spot is read in; Xwayland's screen may be
// in the desktop's logical pixels (GNOME with scale-monitor-framebuffer). The X server tells
// which monitor is primary, by its place, which the portal gives in the same pixels.
ScreenSize GetCastSourceScreenSize() {
  POINT origin;
  ScreenSize size = GetRootScreenSize(&origin);
  screenCast.module->monitorSize(origin.x, origin.y, kFirstFrameWaitMs, &size.width, &size.height);
  return size;
}

void CloseCastSource() {
  screenCast.module->closeStreams();
  screenCast.module->closeSession();
}

const PixelSource castSource = {ReadCastSourcePointer, CaptureCastSourceSpot, WaitForCastSource,
                                GetCastSourceScreenSize, CloseCastSource};

}  // namespace

const PixelSource* OpenCastSource() {
  screenCast.module = LoadCastModule();
  StartCast();
  screenCast.block = CreateClientImage(kSpotSide);
  return &castSource;
}

}  // namespace rangemeter
