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
#include "desktop/linux-session.h"
#include "desktop/terminal-keys.h"
#include "desktop/vocabulary.h"
#include "desktop/x11-binding.h"
#include "desktop/x11-pixels.h"

namespace rangemeter {

namespace {

// The monitors as the X server lays them out, in its pixels.
struct Layout {
  int count;
  int rects[kMaxCastMonitors][4];  // x, y, width, height
};

// The loaded module, the image its spot is drawn from, the monitors it was started for, and on
// mutter the one monitor whose stream is taken.
struct CastSource {
  const CastModule* module;
  XImage* block;
  Layout layout;
  bool oneStream;  // on mutter: only the streams of the monitors the spot is on are taken
  int streamCount;
  CastStream streams[kMaxCastMonitors];  // the grant's
  unsigned followed;                     // the streams taken, a bit each
  POINT pointer;                         // where the pointer was last read
  bool pointerKnown;                     // and whether that still says which monitor holds it
  long long startedAt;                   // when the cast last started, in ms
  unsigned buffers;                      // the cast's buffers since it started, as last counted
  POINT xwaylandPointer;                 // Xwayland's own pointer, as last read
  long long movedAt;  // since when Xwayland's pointer has moved and the cast brought nothing; -1
  long long firstBufferAt;  // when the cast brought its first buffer since it started; -1
  bool silentStart;         // the cast was started anew for its silence and has not run for long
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

// NOTE: mutter (43 to 50 at least) ends with SIGSEGV when a monitor is switched off whose
// stream, with the cursor as metadata, a consumer has streamed in a session still open (even
// one that has since paused or left it); a stream never connected does not bring that about.
// So on GNOME only the streams of the monitors that the spot is on are taken (one, but near a
// seam), and the cast starts anew with others once the spot moves on, or the pointer leaves them
// for a monitor not taken (their cursor metadata then says so); it also spares mutter the frames
// of monitors that are not read.
bool OnMutter() { return DesktopsName(std::getenv("XDG_CURRENT_DESKTOP"), "GNOME"); }

// The streams of the monitors that the spot at the pointer is on, a bit each.
unsigned SpotStreams(POINT pointer) {
  int x0 = pointer.x - kSpotOffset;
  int y0 = pointer.y - kSpotOffset;
  unsigned spotted = 0;
  for (int k = 0; k < screenCast.streamCount; ++k) {
    const CastStream& s = screenCast.streams[k];
    if (x0 < s.x + s.width && s.x < x0 + kSpotSide && y0 < s.y + s.height && s.y < y0 + kSpotSide) {
      spotted |= 1u << k;
    }
  }
  return spotted;
}

// The streams to take: those the spot is on where the pointer is known, else the one after the
// first taken.
unsigned FollowedStreams() {
  unsigned spotted = screenCast.pointerKnown ? SpotStreams(screenCast.pointer) : 0;
  if (spotted != 0) {
    return spotted;
  }
  int first = 0;
  while (first < screenCast.streamCount && (screenCast.followed >> first & 1) == 0) {
    ++first;
  }
  return 1u << (first + 1) % screenCast.streamCount;
}

// Starts the cast, with the kept token: the desktop may ask the user, as at the start.
void StartCast() {
  screenCast.layout = ReadLayout();
  CastGrant grant = {};
  if (screenCast.module->startSession(&grant, QuitTyped) == CastStart::kQuit) {
    std::exit(FinishOutput() ? 0 : 1);  // as the quit key ends a run
  }
  screenCast.streamCount = grant.streamCount;
  std::memcpy(screenCast.streams, grant.streams, sizeof grant.streams);
  screenCast.followed = screenCast.oneStream ? FollowedStreams() : kEveryStream;
  grant.followed = screenCast.followed;
  screenCast.module->openStreams(&grant);
  screenCast.startedAt = NowMs();
  screenCast.buffers = 0;
  screenCast.movedAt = -1;
  screenCast.firstBufferAt = -1;
  screenCast.silentStart = false;
}

void RestartCast() {
  screenCast.module->releaseStreams();
  screenCast.module->closeSession();
  StartCast();
}

// On mutter, a spot that has moved onto other monitors, or a pointer that has left those taken,
// starts the cast anew with the streams it needs; the search for a pointer that has left, at most
// once in kPointerSearchMs (a hidden pointer reads as away from every monitor).
void FollowPointer() {
  if (!screenCast.oneStream || screenCast.streamCount < 2) {
    return;
  }
  bool away = screenCast.module->pointerAway();
  POINT pointer = screenCast.module->readPointer();
  unsigned spotted = SpotStreams(pointer);
  if (away ? NowMs() - screenCast.startedAt >= kPointerSearchMs
           : spotted != 0 && spotted != screenCast.followed) {
    screenCast.pointer = pointer;
    screenCast.pointerKnown = !away;
    RestartCast();
  }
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
    RestartCast();
  }
}

// Xwayland's own pointer: it follows the desktop's while the pointer is over an X11 window (the
// magnifier's, for one), and stays where it last was otherwise.
POINT ReadXwaylandPointer() {
  Window pointerRoot;
  return QueryRootPointer(RootWindow(x11.display, x11.screenNumber), &pointerRoot);
}

// Once a pass, before the spot is read. NOTE: a cast can go silent with its streams still streaming
// and no error told (mutter's node paused, PipeWire's daemon stopped), and the readings would stay
// those of its last frame: a pointer that Xwayland saw move while the cast brought nothing for
// kCastSilenceMs starts the cast anew, once; silent again before the new cast has brought buffers
// for as long, the program ends. Only a move that Xwayland saw is judged: over Wayland windows, or
// with the pointer on a monitor not taken (the cast's metadata says it is away), the cast rightly
// brings nothing.
void FollowSilence() {
  unsigned buffers = screenCast.module->buffers();
  long long now = NowMs();
  if (buffers != screenCast.buffers) {
    screenCast.buffers = buffers;
    screenCast.movedAt = -1;
    if (screenCast.firstBufferAt < 0) {
      screenCast.firstBufferAt = now;
    } else if (now - screenCast.firstBufferAt >= kCastSilenceMs) {
      screenCast.silentStart = false;
    }
  }
  POINT xwayland = ReadXwaylandPointer();
  bool moved =
      xwayland.x != screenCast.xwaylandPointer.x || xwayland.y != screenCast.xwaylandPointer.y;
  screenCast.xwaylandPointer = xwayland;
  if (moved && screenCast.movedAt < 0) {
    screenCast.movedAt = now;
  }
  int limit = buffers == 0 ? kFirstFrameWaitMs : kCastSilenceMs;
  if (screenCast.movedAt < 0 || now - screenCast.movedAt < limit ||
      screenCast.module->pointerAway()) {
    return;
  }
  if (screenCast.silentStart) {
    Stop("rangemeter: the desktop stopped sharing the screen");
  }
  RestartCast();
  screenCast.silentStart = true;
}

POINT ReadCastSourcePointer() {
  FollowMonitors();
  FollowPointer();
  screenCast.pointer = screenCast.module->readPointer();
  screenCast.pointerKnown = !screenCast.module->pointerAway();
  return screenCast.pointer;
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

void PutCapturedColors(int x0, int y0, XImage* block, Capture* capture) {
  capture->x0 = x0;
  capture->y0 = y0;
  for (int i = 0; i < kSpotSide; ++i) {
    for (int j = 0; j < kSpotSide; ++j) {
      COLORREF color = capture->pixels[i * kSpotSide + j];
      unsigned long pixel = 0;
      for (int c = 0; c < 3 && color != kInvalidColor; ++c) {
        const Channel& channel = x11.channels[c];
        pixel |= NarrowComponent(color >> (8 * c) & 0xFF, channel.bits) << channel.shift;
      }
      XPutPixel(block, j, i, pixel);
    }
  }
  capture->block = block;
  capture->dx = 0;
  capture->dy = 0;
  // No round trip of these sources brings the window's events in, as the roots' requests do.
  XPending(x11.display);
}

const PixelSource* OpenCastSource() {
  screenCast.module = LoadCastModule();
  screenCast.oneStream = OnMutter();
  StartCast();
  screenCast.xwaylandPointer = ReadXwaylandPointer();
  screenCast.block = CreateClientImage(kSpotSide);
  return &castSource;
}

}  // namespace rangemeter
