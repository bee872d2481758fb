// The window half of the Linux binding, on X11: the magnifier window, its frame and events, and
// its drawing. The pointer and the spot come from the pixel source chosen once at the start.
//
// A pass is CopyEnlarged: DrainEvents (what the server told since the last pass), the source's
// capture (the spot's colors and its pixels in the window's format), then DrawSpot (the rows
// that changed, enlarged into the window).
#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/vocabulary.h"
#include "desktop/x11-binding.h"

namespace rangemeter {

namespace {

// The atoms the window's properties use.
struct Atoms {
  Atom utf8String;
  Atom netWmName;
  Atom netWmState;
  Atom netWmStateAbove;  // the state that keeps the magnifier above other windows
  Atom netFrameExtents;
  Atom netWmPid;
  Atom wmProtocols;
  Atom wmDeleteWindow;  // the protocol in which the window manager asks to close the window
  Atom wmState;         // set by a window manager on each window it manages
  Atom netActiveWindow;
  Atom netWmStateFullscreen;
};

// The window and what it shows, set up by OpenMagnifier.
struct X11Window {
  Atoms atoms;
  Window window;
  GC gc;
  COLORREF shown[kSpotSide * kSpotSide];  // the spot the window shows now
  bool redraw;                            // the window's picture must be drawn whatever it shows
  unsigned char black[4];                 // the black pixel as the picture holds it
  Capture spot;
  int width;  // the inside's size, as the server last said
  int height;
  int wantedWidth;  // the inside's size that fits the frame
  int wantedHeight;
  bool looseHints;  // the size hints allow the size before the wanted one as well
  bool failed;      // the window or its drawing could not be made
  Window root;      // the window's screen's
  Window active;    // the active window as the window manager last said, whose state is followed
  Window parent;    // the active fullscreen window the magnifier is transient for, or None
};

X11Window view = {};

struct Pixel24 {
  unsigned char bytes[3];
};

// The drawing repeats each spot pixel as a square block of whole pixels.
static_assert(kEnlargedSide == kSpotSide * kMagnification && kMagnification >= 1,
              "the enlarged side is a whole multiple of the spot's side");

// Draws the spot's rows first..last enlarged into the picture: the captured pixels as the server
// gave them, each a kMagnification-square block, and black where the spot was not captured.
template <typename Pixel>
void EnlargeRows(const Capture& capture, int first, int last) {
  XImage* picture = x11.picture;
  const XImage* block = capture.block;
  Pixel black;
  std::memcpy(&black, view.black, sizeof black);
  // Held in locals: the stores into the image could alias the fields they come from.
  const int dx = capture.dx;
  const int dy = capture.dy;
  const int rows = block != nullptr ? block->height : 0;
  const size_t stride = static_cast<size_t>(picture->bytes_per_line);
  char* data = picture->data;
  for (int i = first; i <= last; ++i) {
    char* line = data + static_cast<size_t>(i * kMagnification) * stride;
    Pixel* out = reinterpret_cast<Pixel*>(line);
    const COLORREF* colors = capture.pixels + i * kSpotSide;
    int row = i - dy;
    const Pixel* in =
        row >= 0 && row < rows ? reinterpret_cast<const Pixel*>(BlockRow(block, row)) : nullptr;
    for (int j = 0; j < kSpotSide; ++j) {
      Pixel value = in != nullptr && colors[j] != kInvalidColor ? in[j - dx] : black;
      for (int k = 0; k < kMagnification; ++k) {
        out[j * kMagnification + k] = value;
      }
    }
    for (int k = 1; k < kMagnification; ++k) {
      std::memcpy(line + k * stride, line, stride);
    }
  }
}

// The rows enlarged, and the band of the picture they make put into the window.
void PutRowsEnlarged(const Capture& capture, int first, int last) {
  switch (x11.picture->bits_per_pixel / 8) {
    case 1: EnlargeRows<unsigned char>(capture, first, last); break;
    case 2: EnlargeRows<unsigned short>(capture, first, last); break;
    case 3: EnlargeRows<Pixel24>(capture, first, last); break;
    default: EnlargeRows<unsigned int>(capture, first, last); break;
  }
  int band = first * kMagnification;
  unsigned height = static_cast<unsigned>((last + 1 - first) * kMagnification);
  if (x11.useShm) {
    XShmPutImage(x11.display, view.window, view.gc, x11.picture, 0, band, 0, band, kEnlargedSide,
                 height, False);
  } else {
    XPutImage(x11.display, view.window, view.gc, x11.picture, 0, band, 0, band, kEnlargedSide,
              height);
  }
}

// The window is drawn where what it should show has changed: the band of the spot's rows that
// differ from those shown. Most passes on a still screen cost no drawing at all.
void DrawSpot(const Capture& capture) {
  int first = 0;
  int last = kSpotSide - 1;
  if (!view.redraw) {
    auto same = [&capture](int row) {
      return std::memcmp(view.shown + row * kSpotSide, capture.pixels + row * kSpotSide,
                         sizeof(COLORREF) * kSpotSide) == 0;
    };
    while (first <= last && same(first)) {
      ++first;
    }
    while (last >= first && same(last)) {
      --last;
    }
  }
  if (first > last) {
    return;
  }
  PutRowsEnlarged(capture, first, last);
  XFlush(x11.display);
  std::memcpy(view.shown, capture.pixels, sizeof view.shown);
  view.redraw = false;
}

// The place asked for, the frame's top-left corner, and the inside's size, fixed (min = max):
// tiling window managers (sway, i3) float such a window. While the size changes, the hints allow
// the size before it as well (other): NOTE: fvwm checks the hints against the window's size as
// it has it, and ignores them, as broken, where they leave it out.
void FillSizeHints(XSizeHints* hints, int width, int height, int otherWidth, int otherHeight) {
  hints->flags = USPosition | USSize | PMinSize | PMaxSize | PWinGravity;
  hints->x = kWindowX;
  hints->y = kWindowY;
  hints->width = width;
  hints->height = height;
  hints->min_width = std::min(width, otherWidth);
  hints->min_height = std::min(height, otherHeight);
  hints->max_width = std::max(width, otherWidth);
  hints->max_height = std::max(height, otherHeight);
  hints->win_gravity = NorthWestGravity;
  view.looseHints = width != otherWidth || height != otherHeight;
}

void SetSizeHints(int width, int height, int otherWidth, int otherHeight) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) {
    OutOfMemory();
  }
  FillSizeHints(hints, width, height, otherWidth, otherHeight);
  XSetWMNormalHints(x11.display, view.window, hints);
  XFree(hints);
}

// Keeps the window 320 x 320 outside, frame included, as the window manager reports its frame.
void FitToFrame() {
  Atom type;
  int format;
  unsigned long count;
  unsigned long left;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x11.display, view.window, view.atoms.netFrameExtents, 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
      data != nullptr && format == 32 && count == 4) {
    const long* extents = reinterpret_cast<const long*>(data);  // left, right, top, bottom
    // Another client may have set any 32-bit values: each is held to the window's outer size.
    const int outer[4] = {kWindowWidth, kWindowWidth, kWindowHeight, kWindowHeight};
    int frame[4];
    for (int k = 0; k < 4; ++k) {
      unsigned long value = static_cast<unsigned long>(extents[k]) & 0xFFFFFFFFul;
      frame[k] = static_cast<int>(std::min(value, static_cast<unsigned long>(outer[k])));
    }
    view.wantedWidth = std::max(kWindowWidth - frame[0] - frame[1], 1);
    view.wantedHeight = std::max(kWindowHeight - frame[2] - frame[3], 1);
    // The hints name the wanted size alone once the window has it (NoteConfigured).
    SetSizeHints(view.wantedWidth, view.wantedHeight, view.width, view.height);
    XResizeWindow(x11.display, view.window, static_cast<unsigned>(view.wantedWidth),
                  static_cast<unsigned>(view.wantedHeight));
    view.redraw = true;
  }
  if (data != nullptr) {
    XFree(data);
  }
}

// The window's new size: once it is the wanted one, the hints name it alone.
void NoteConfigured(const XConfigureEvent& event) {
  view.width = event.width;
  view.height = event.height;
  if (view.looseHints && view.width == view.wantedWidth && view.height == view.wantedHeight) {
    SetSizeHints(view.width, view.height, view.width, view.height);
  }
}

// A property of one 32-bit item of that type (AnyPropertyType: of any type) into item, 0 where
// it is not one such item; false where the window has no such property.
bool ReadItem(Window window, Atom property, Atom type, unsigned long* item) {
  Atom found = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left;
  unsigned char* data = nullptr;
  XGetWindowProperty(x11.display, window, property, 0, 1, False, type, &found, &format, &count,
                     &left, &data);
  bool wanted = found != None && (type == AnyPropertyType || found == type);
  *item = wanted && format == 32 && count == 1
              ? *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul
              : 0;
  if (data != nullptr) {
    XFree(data);
  }
  return wanted;
}

// A window's ICCCM state as its window manager set it (NormalState, IconicState), or -1 where
// no window manager manages it.
long GetWmState(Window window) {
  unsigned long state;
  return ReadItem(window, view.atoms.wmState, AnyPropertyType, &state) ? static_cast<long>(state)
                                                                       : -1;
}

// Whether a window manager manages the window: ICCCM's WM_STATE, which it sets on each window
// it manages, is there.
bool Managed() { return GetWmState(view.window) != -1; }

// A property of one 32-bit item of that type, or 0 where there is none.
unsigned long GetItem(Window window, Atom property, Atom type) {
  unsigned long item;
  ReadItem(window, property, type, &item);
  return item;
}

bool IsFullscreen(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left;
  unsigned char* data = nullptr;
  XGetWindowProperty(x11.display, window, view.atoms.netWmState, 0, 64, False, XA_ATOM, &type,
                     &format, &count, &left, &data);
  bool fullscreen = false;
  if (type == XA_ATOM && format == 32) {
    const unsigned long* states = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long k = 0; k < count; ++k) {
      fullscreen = fullscreen || states[k] == view.atoms.netWmStateFullscreen;
    }
  }
  if (data != nullptr) {
    XFree(data);
  }
  return fullscreen;
}

// NOTE: EWMH stacks an active fullscreen window above the windows kept above, as openbox,
// fluxbox, icewm, fvwm, marco and KWin do; they stack a window transient for it above it still.
// So while the active window is fullscreen the magnifier is its transient, and no longer once it
// is not. A transient is minimized with its window: the magnifier, minimized so, is shown again
// (marco keeps it minimized).
void FollowActiveWindow() {
  Display* display = x11.display;
  Window active = GetItem(view.root, view.atoms.netActiveWindow, XA_WINDOW);
  if (active == view.window) {
    active = None;
  }
  if (active != view.active && active != None) {
    // Its state followed too: it may go fullscreen while active (a picture viewer's F11).
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, active, &attributes) != 0) {
      XSelectInput(display, active, attributes.your_event_mask | PropertyChangeMask);
    }
  }
  view.active = active;
  Window parent = active != None && IsFullscreen(active) ? active : None;
  if (parent == view.parent) {
    return;
  }
  if (parent != None) {
    XSetTransientForHint(display, view.window, parent);
    // NOTE: fluxbox stacks a new transient above its window only when asked to raise it.
    XRaiseWindow(display, view.window);
  } else {
    XDeleteProperty(display, view.window, XA_WM_TRANSIENT_FOR);
  }
  long before = view.parent != None ? GetWmState(view.parent) : -1;
  if (GetWmState(view.window) == IconicState && (before == IconicState || before == -1)) {
    XMapWindow(display, view.window);  // ICCCM: from the iconic state back to the normal one
  }
  view.parent = parent;
}

// Whether a top-level window is another program's magnifier, by its class.
bool IsMagnifier(Window window) {
  XClassHint hint = {nullptr, nullptr};
  if (XGetClassHint(x11.display, window, &hint) == 0) {
    return false;
  }
  bool magnifier = hint.res_name != nullptr && hint.res_class != nullptr &&
                   std::strcmp(hint.res_name, kWindowInstance) == 0 &&
                   std::strcmp(hint.res_class, kWindowClass) == 0;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return magnifier;
}

// With no window manager nothing else keeps the window above: once covered, it is put back
// just above the highest window that covers it. Never under a window manager, whose stacking it
// would fight; never above menus and tooltips (override-redirect windows), nor above another
// magnifier, which would then raise itself in turn.
void RaiseIfUnmanaged() {
  Display* display = x11.display;
  XWindowAttributes own;
  if (Managed() || XGetWindowAttributes(display, view.window, &own) == 0) {
    return;
  }
  Window root;
  Window parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, own.root, &root, &parent, &children, &count) == 0) {
    return;
  }
  Window cover = None;
  bool above = false;  // children[k] is above the window: the list runs from the bottom up
  for (unsigned k = 0; k < count; ++k) {
    XWindowAttributes other;
    if (children[k] == view.window) {
      above = true;
    } else if (above && XGetWindowAttributes(display, children[k], &other) != 0 &&
               other.map_state == IsViewable && !other.override_redirect &&
               other.x < own.x + own.width + 2 * own.border_width &&
               own.x < other.x + other.width + 2 * other.border_width &&
               other.y < own.y + own.height + 2 * own.border_width &&
               own.y < other.y + other.height + 2 * other.border_width &&
               !IsMagnifier(children[k])) {
      cover = children[k];
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  if (cover != None) {
    XWindowChanges changes = {};
    changes.sibling = cover;
    changes.stack_mode = Above;
    XConfigureWindow(display, view.window, CWSibling | CWStackMode, &changes);
  }
}

// The window closed, by the window manager's close button or by another program.
[[noreturn]] void WindowClosed() { Stop("rangemeter: the magnifier window was closed"); }

// The window's and the roots' events are never waited for: those the round trips brought in are
// dealt with here, once per pass, so that none pile up.
void DrainEvents() {
  while (XQLength(x11.display) > 0) {
    XEvent event;
    XNextEvent(x11.display, &event);
    if (event.type == Expose) {
      view.redraw = true;
    } else if (event.type == PropertyNotify && event.xproperty.window == view.window &&
               event.xproperty.atom == view.atoms.netFrameExtents) {
      FitToFrame();
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == view.window) {
      WindowClosed();
    } else if (event.type == ClientMessage && event.xclient.window == view.window &&
               event.xclient.message_type == view.atoms.wmProtocols && event.xclient.format == 32 &&
               static_cast<Atom>(event.xclient.data.l[0]) == view.atoms.wmDeleteWindow) {
      WindowClosed();  // the close button, Alt+F4, wmctrl -c
    } else if (event.type == PropertyNotify &&
               ((event.xproperty.window == view.root &&
                 event.xproperty.atom == view.atoms.netActiveWindow) ||
                (event.xproperty.window == view.active &&
                 event.xproperty.atom == view.atoms.netWmState))) {
      FollowActiveWindow();
    } else if (event.type == VisibilityNotify && event.xvisibility.window == view.window &&
               event.xvisibility.state != VisibilityUnobscured) {
      RaiseIfUnmanaged();
    } else if (event.type == ConfigureNotify && event.xconfigure.window == view.window) {
      NoteConfigured(event.xconfigure);
    } else if (event.type == ConfigureNotify) {
      NoteRootConfigured(event.xconfigure);  // a root's size, or its monitors
    }
  }
}

// The source may need a while for its first picture of the screen. HACK: mutter may send a
// monitor's first frame only once something on the screen changes; the window, drawn until the
// source is ready, is that change. The first pass then measures the screen.
void AwaitSource() {
  for (int waited = 0; waited < kFirstFrameWaitMs; waited += kFrameNudgeMs) {
    XFillRectangle(x11.display, view.window, view.gc, 0, 0, kEnlargedSide, kEnlargedSide);
    XFlush(x11.display);
    if (ChosenSource()->waitUntilReady(kFrameNudgeMs)) {
      return;
    }
    if (QuitTyped()) {
      std::exit(FinishOutput() ? 0 : 1);  // as the quit key ends a run
    }
  }
  // Never readings of a screen not seen.
  char line[128];
  std::snprintf(line, sizeof line,
                "rangemeter: the screen and the pointer were not both seen "
                "within %d s, so there is nothing to measure",
                kFirstFrameWaitMs / 1000);
  Stop(line);
}

// The window shown, at the first call of the start: once the source is chosen, as it may ask the
// user first, and before the roots' screens and monitors are learnt, whose round trips would
// otherwise hold it back.
void ShowWindow() {
  if (view.window != None) {
    return;
  }
  ConnectDisplay();
  Display* display = x11.display;
  ChosenSource();
  const char* names[] = {"UTF8_STRING",
                         "_NET_WM_NAME",
                         "_NET_WM_STATE",
                         "_NET_WM_STATE_ABOVE",
                         "_NET_FRAME_EXTENTS",
                         "_NET_WM_PID",
                         "WM_PROTOCOLS",
                         "WM_DELETE_WINDOW",
                         "WM_STATE",
                         "_NET_ACTIVE_WINDOW",
                         "_NET_WM_STATE_FULLSCREEN"};
  constexpr int kAtoms = sizeof names / sizeof names[0];
  Atom found[kAtoms];
  XInternAtoms(display, const_cast<char**>(names), kAtoms, False, found);
  view.atoms = {found[0], found[1], found[2], found[3], found[4], found[5],
                found[6], found[7], found[8], found[9], found[10]};

  x11.lastError = 0;
  XSetWindowAttributes attributes = {};
  attributes.background_pixmap = None;  // nothing is cleared: the picture stays until redrawn
  attributes.bit_gravity = NorthWestGravity;
  attributes.event_mask =
      ExposureMask | PropertyChangeMask | StructureNotifyMask | VisibilityChangeMask;
  view.window =
      XCreateWindow(display, RootWindow(display, x11.screenNumber), kWindowX, kWindowY,
                    kWindowWidth, kWindowHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixmap | CWBitGravity | CWEventMask, &attributes);
  XStoreName(display, view.window, kWindowTitle);
  XChangeProperty(display, view.window, view.atoms.netWmName, view.atoms.utf8String, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(kWindowTitle),
                  static_cast<int>(std::strlen(kWindowTitle)));
  XChangeProperty(display, view.window, view.atoms.netWmState, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&view.atoms.netWmStateAbove), 1);
  // Whose window it is, for window rules, taskbars and `xdotool search --pid`.
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, view.window, view.atoms.netWmPid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // NOTE: the keys are typed in the terminal, so the window never takes the focus: the ICCCM
  // input hint false, and no WM_TAKE_FOCUS; openbox, mutter and KWin then never focus it. Not
  // _NET_WM_USER_TIME 0 as well: mutter and KWin take that for a window denied the focus and mark
  // it as demanding attention (GNOME then says that it is ready), mutter stacking it below.
  XSetWMProtocols(display, view.window, &view.atoms.wmDeleteWindow, 1);
  XSizeHints* hints = XAllocSizeHints();
  XWMHints* wmHints = XAllocWMHints();
  XClassHint* classHint = XAllocClassHint();
  if (hints == nullptr || wmHints == nullptr || classHint == nullptr) {
    OutOfMemory();
  }
  FillSizeHints(hints, kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight);
  view.width = view.wantedWidth = kWindowWidth;
  view.height = view.wantedHeight = kWindowHeight;
  wmHints->flags = InputHint | StateHint;
  wmHints->input = False;
  wmHints->initial_state = NormalState;
  classHint->res_name = const_cast<char*>(kWindowInstance);
  classHint->res_class = const_cast<char*>(kWindowClass);
  // Also WM_CLIENT_MACHINE, the host's name, which _NET_WM_PID needs beside it.
  XSetWMProperties(display, view.window, nullptr, nullptr, nullptr, 0, hints, wmHints, classHint);
  XFree(classHint);
  XFree(wmHints);
  XFree(hints);
  XMapWindow(display, view.window);
  view.gc = XCreateGC(display, view.window, 0, nullptr);
  if (view.gc == nullptr) {
    OutOfMemory();
  }
  XSync(display, False);
  view.failed = x11.lastError != 0;
  view.redraw = true;
  LearnRootScreens();
  // The root's properties as well as what the roots' source selected: the active window.
  view.root = RootWindow(display, x11.screenNumber);
  XWindowAttributes rootAttributes;
  if (XGetWindowAttributes(display, view.root, &rootAttributes) != 0) {
    XSelectInput(display, view.root, rootAttributes.your_event_mask | PropertyChangeMask);
  }
  FollowActiveWindow();
}

}  // namespace

Magnifier OpenMagnifier() {
  ShowWindow();
  if (view.failed) {
    return {nullptr, &view.spot};
  }
  Display* display = x11.display;
  CreateImages();
  XPutPixel(x11.picture, 0, 0, BlackPixel(display, x11.screenNumber));
  std::memcpy(view.black, x11.picture->data, static_cast<size_t>(x11.picture->bits_per_pixel / 8));
  AwaitSource();
  return {&view.window, &view.spot};
}

ScreenSize GetScreenSize() {
  ShowWindow();
  return ChosenSource()->screenSize();
}

POINT ReadCursor() { return ChosenSource()->readPointer(); }

void CopyEnlarged(Magnifier magnifier, int x0, int y0) {
  Capture* capture = static_cast<Capture*>(magnifier.screen);
  DrainEvents();
  ChosenSource()->captureSpot(x0, y0, capture);
  DrawSpot(*capture);
  // Stored again after the last call out: where the compiler sees this pass and the reads that
  // follow, it then knows that they are all inside the spot, and the range becomes one vector
  // loop over the pixels.
  capture->x0 = x0;
  capture->y0 = y0;
}

COLORREF ReadPixel(void* screen, int x, int y) {
  const Capture* capture = static_cast<const Capture*>(screen);
  unsigned column = static_cast<unsigned>(x) - static_cast<unsigned>(capture->x0);
  unsigned row = static_cast<unsigned>(y) - static_cast<unsigned>(capture->y0);
  if (column >= static_cast<unsigned>(kSpotSide) || row >= static_cast<unsigned>(kSpotSide)) {
    return kInvalidColor;  // outside this pass's spot: not captured
  }
  return capture->pixels[row * kSpotSide + column];
}

}  // namespace rangemeter
