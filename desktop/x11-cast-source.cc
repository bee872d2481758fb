// The desktop's screen cast as the Linux binding's pixel source, in a Wayland session: the cast's
// code is a module of its own (rangemeter-cast.so, desktop/cast/), loaded only here, so that on
// X11 the program maps none of its libraries.
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/cast/cast-follow.h"
#include "desktop/cast/cast-module.h"
#include "desktop/desktop.h"
#include "desktop/linux-session.h"
#include "desktop/terminal-keys.h"
#include "desktop/vocabulary.h"
#include "desktop/x11-binding.h"

namespace rangemeter {

namespace {

// The monitors as the X server lays them out, in its pixels.
struct Layout {
  int count;
  int rects[kMaxCastMonitors][4];  // x, y, width, height
};

// The loaded module, the image its spot is drawn from, the monitors it was started for, and the
// policy's view of the cast.
struct CastSource {
  const CastModule* module;
  XImage* block;
  Layout layout;
  CastFollow follow;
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

[[noreturn]] void StopSharing() { Stop("rangemeter: the desktop stopped sharing the screen"); }

// Starts the cast, with the kept token: the desktop may ask the user, as at the start.
void StartCast(bool forSilence) {
  screenCast.layout = ReadLayout();
  CastGrant grant = {};
  if (screenCast.module->startSession(&grant, QuitTyped) == CastStart::kQuit) {
    std::exit(FinishOutput() ? 0 : 1);  // as the quit key ends a run
  }
  BeginCast(&screenCast.follow, &grant, NowMs(), forSilence);
  screenCast.module->openStreams(&grant);
}

// A restart closes the session: the new one asks the desktop as the first did.
void Act(CastStep step, bool forSilence) {
  if (step == CastStep::kStop) {
    StopSharing();
  }
  if (step == CastStep::kRestart) {
    screenCast.module->releaseStreams();
    screenCast.module->closeSession();
    StartCast(forSilence);
  }
}

void FollowPointer() {
  bool away = screenCast.module->pointerAway();
  POINT pointer = screenCast.module->readPointer();
  Act(JudgePointer(&screenCast.follow, away, pointer, NowMs()), false);
}

// Until the new streams' first frames, the spot reads as off the screen.
void FollowMonitors() {
  bool ended = screenCast.module->sessionClosed() || screenCast.module->streamsLost();
  bool changed = screenCast.module->streamsResized() || LayoutChanged();
  long long start = NowMs();
  CastStep step;
  while ((step = JudgeMonitors(ended, changed, NowMs() - start)) == CastStep::kWait) {
    Pause(kKeyWaitMs);
    changed = LayoutChanged();
  }
  Act(step, false);
}

// Xwayland's own pointer: it follows the desktop's while the pointer is over an X11 window (the
// magnifier's, for one), and stays where it last was otherwise.
POINT ReadXwaylandPointer() {
  Window pointerRoot;
  return QueryRootPointer(RootWindow(x11.display, x11.screenNumber), &pointerRoot);
}

void FollowSilence() {
  CastStep step =
      JudgeSilence(&screenCast.follow, screenCast.module->buffers(), ReadXwaylandPointer(),
                   screenCast.module->pointerAway(), NowMs(), kFirstFrameWaitMs);
  Act(step, true);
}

POINT ReadCastSourcePointer() {
  FollowMonitors();
  FollowPointer();
  screenCast.follow.pointer = screenCast.module->readPointer();
  screenCast.follow.pointerKnown = !screenCast.module->pointerAway();
  return screenCast.follow.pointer;
}

// The whole spot from the cast, its colors turned into the window's pixels for the drawing.
void CaptureCastSourceSpot(int x0, int y0, Capture* capture) {
  FollowSilence();  // also while the spot is frozen
  screenCast.module->captureSpot(x0, y0, capture->pixels);
  PutCapturedColors(x0, y0, screenCast.block, capture);
}

bool WaitForCastSource(int milliseconds) {
  FollowPointer();
  return screenCast.module->waitForFrames(milliseconds);
}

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
  // On mutter, only the streams of the monitors that the spot is on (CastFollow::oneStream).
  screenCast.follow.oneStream = DesktopsName(std::getenv("XDG_CURRENT_DESKTOP"), "GNOME");
  StartCast(false);
  screenCast.follow.xwaylandPointer = ReadXwaylandPointer();
  screenCast.block = CreateClientImage(kSpotSide);
  return &castSource;
}

}  // namespace rangemeter
