// The X server's roots as the Linux binding's pixel source: the display's screens and monitors,
// the colormaps' entries of each pass, the spot's pixels and the pointer.
//
// A capture asks the server for the spot's pixels (XShmGetImage into the grab where shared
// memory works, XGetImage otherwise) and converts them into colors; the window is drawn from
// the server's pixels as they came.
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/linux-session.h"
#include "desktop/vocabulary.h"
#include "desktop/x11-binding.h"
#include "desktop/x11-pixels.h"

namespace rangemeter {

namespace {

// One X screen of the display: the pointer may be on any of them.
struct ScreenState {
  Window root;
  int width;
  int height;
  XRRMonitorInfo* monitors;  // RandR 1.5 monitors; pixels outside them are seen by nobody
  int monitorCount;          // 0: the whole screen is seen
  bool copyable;             // its pixels have the window's format, so the spot can come from it
};

// The roots' side of the binding.
struct RootState {
  ScreenState* screens;
  int screenCount;
  int pointerScreen;      // the screen the pointer was on when last read
  bool monitorsKnown;     // the server speaks RandR 1.5
  bool rgb888;            // the usual 24-bit layout, converted without the channels' tables
  COLORREF palette[256];  // pixel value -> color, for the values of this pass's spot
  XImage* clientBlock;    // without shared memory: the last capture's pixels, freed at the next
};

RootState roots = {};

// The screen's RandR 1.5 monitors, read anew.
void ReadMonitors(ScreenState* screen) {
  if (screen->monitors != nullptr) {
    XRRFreeMonitors(screen->monitors);
  }
  screen->monitors = nullptr;
  screen->monitorCount = 0;
  if (roots.monitorsKnown) {
    int count = 0;
    screen->monitors = XRRGetMonitors(x11.display, screen->root, True, &count);
    screen->monitorCount = screen->monitors != nullptr ? count : 0;
  }
}

inline COLORREF ToColorref(unsigned long pixel) {
  const Channel* channels = x11.channels;
  return static_cast<COLORREF>(channels[0].to8[(pixel >> channels[0].shift) & channels[0].mask]) |
         static_cast<COLORREF>(channels[1].to8[(pixel >> channels[1].shift) & channels[1].mask])
             << 8 |
         static_cast<COLORREF>(channels[2].to8[(pixel >> channels[2].shift) & channels[2].mask])
             << 16;
}

COLORREF FromXColor(const XColor& color) {
  const ComponentField wide = {0, 16};
  return static_cast<COLORREF>(GetComponent(color.red, wide)) |
         static_cast<COLORREF>(GetComponent(color.green, wide)) << 8 |
         static_cast<COLORREF>(GetComponent(color.blue, wide)) << 16;
}

// One server pixel of kBytes bytes, in the image's byte order. Written out byte by byte so that
// the compiler makes it one load.
template <int kBytes, bool kMsbFirst>
inline unsigned long LoadPixel(const unsigned char* at) {
  unsigned long b0 = at[0];
  unsigned long b1 = kBytes > 1 ? at[1] : 0;
  unsigned long b2 = kBytes > 2 ? at[2] : 0;
  unsigned long b3 = kBytes > 3 ? at[3] : 0;
  if (!kMsbFirst) {
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
  }
  switch (kBytes) {
    case 1: return b0;
    case 2: return b0 << 8 | b1;
    case 3: return b0 << 16 | b1 << 8 | b2;
    default: return b0 << 24 | b1 << 16 | b2 << 8 | b3;
  }
}

// With a colormap, the colors of this pass's pixel values are asked of the server: other
// clients may change the colormap's entries at any time.
void ReadColormap(const XImage* block) {
  XColor colors[256];
  int count = 0;
  if (x11.colors == Colors::kPalette) {
    bool wanted[256] = {};
    for (int row = 0; row < block->height; ++row) {
      const unsigned char* in = BlockRow(block, row);
      for (int column = 0; column < block->width; ++column) {
        wanted[in[column]] = true;
      }
    }
    for (int value = 0; value < 256; ++value) {
      if (wanted[value]) {
        colors[count++].pixel = static_cast<unsigned long>(value);
      }
    }
  } else {
    // Entry k of every component at once: one pixel value whose every field is k.
    for (; count < 256; ++count) {
      unsigned long pixel = 0;
      for (const Channel& channel : x11.channels) {
        pixel |= (std::min(static_cast<unsigned long>(count), channel.mask)) << channel.shift;
      }
      colors[count].pixel = pixel;
    }
  }
  for (int k = 0; k < count; ++k) {
    colors[k].red = colors[k].green = colors[k].blue = 0;
  }
  XQueryColors(x11.display, x11.colormap, colors, count);
  for (int k = 0; k < count; ++k) {
    COLORREF color = FromXColor(colors[k]);
    if (x11.colors == Colors::kPalette) {
      roots.palette[colors[k].pixel] = color;
    } else {
      for (int c = 0; c < 3; ++c) {
        if (static_cast<unsigned long>(k) <= x11.channels[c].mask) {
          x11.channels[c].to8[k] = static_cast<unsigned char>(color >> (8 * c));
        }
      }
    }
  }
}

// Converts the captured block into the spot's colors.
template <int kBytes, bool kMsbFirst>
void ConvertBlock(const XImage* block, Capture* capture) {
  // Held in locals: the stores into the spot could alias the image's fields, which would be
  // read again for every pixel and keep the loops from being vectorised.
  const int width = block->width;
  const int height = block->height;
  const bool rgb888 = roots.rgb888;
  for (int row = 0; row < height; ++row) {
    const unsigned char* in = BlockRow(block, row);
    COLORREF* out = capture->pixels + (capture->dy + row) * kSpotSide + capture->dx;
    if (kBytes == 4 && !kMsbFirst && rgb888) {
      for (int column = 0; column < width; ++column) {
        COLORREF pixel = static_cast<COLORREF>(LoadPixel<4, false>(in + column * 4));
        out[column] = (pixel >> 16 & 0xFF) | (pixel & 0xFF00) | (pixel & 0xFF) << 16;
      }
    } else if (kBytes == 1 && x11.colors == Colors::kPalette) {
      for (int column = 0; column < width; ++column) {
        out[column] = roots.palette[in[column]];
      }
    } else {
      for (int column = 0; column < width; ++column) {
        out[column] = ToColorref(LoadPixel<kBytes, kMsbFirst>(in + column * kBytes));
      }
    }
  }
}

template <int kBytes>
void ConvertBlock(const XImage* block, Capture* capture) {
  if (block->byte_order == MSBFirst) {
    ConvertBlock<kBytes, true>(block, capture);
  } else {
    ConvertBlock<kBytes, false>(block, capture);
  }
}

// The captured block's server pixels into the spot's colors.
void ConvertSpot(Capture* capture) {
  const XImage* block = capture->block;
  if (x11.colors != Colors::kMasks) {
    ReadColormap(block);
  }
  switch (block->bits_per_pixel / 8) {
    case 1: ConvertBlock<1>(block, capture); break;
    case 2: ConvertBlock<2>(block, capture); break;
    case 3: ConvertBlock<3>(block, capture); break;
    default: ConvertBlock<4>(block, capture); break;
  }
}

// Pixels in none of the screen's monitors, as in a gap between two of them, are seen by nobody:
// they count as off the screen.
void HideUnseenPixels(const ScreenState& screen, Capture* capture) {
  if (screen.monitorCount == 0) {
    return;
  }
  for (int k = 0; k < screen.monitorCount; ++k) {
    const XRRMonitorInfo& monitor = screen.monitors[k];
    if (capture->x0 >= monitor.x && capture->y0 >= monitor.y &&
        capture->x0 + kSpotSide <= monitor.x + monitor.width &&
        capture->y0 + kSpotSide <= monitor.y + monitor.height) {
      return;  // the whole spot is on one monitor
    }
  }
  for (int i = 0; i < kSpotSide; ++i) {
    int y = capture->y0 + i;
    for (int j = 0; j < kSpotSide; ++j) {
      int x = capture->x0 + j;
      bool seen = false;
      for (int k = 0; k < screen.monitorCount && !seen; ++k) {
        const XRRMonitorInfo& monitor = screen.monitors[k];
        seen = x >= monitor.x && x < monitor.x + monitor.width && y >= monitor.y &&
               y < monitor.y + monitor.height;
      }
      if (!seen) {
        capture->pixels[i * kSpotSide + j] = kInvalidColor;
      }
    }
  }
}

// The spot whose top-left corner is (x0, y0), on the screen the pointer was on, into the pass's
// buffer: its colors, and the server's pixels for the drawing.
void CaptureSpot(int x0, int y0, Capture* capture) {
  const ScreenState& screen = roots.screens[roots.pointerScreen];
  capture->x0 = x0;
  capture->y0 = y0;
  // Only the part of the spot on the screen is asked for: a request reaching past the screen's
  // edge would fail as a whole.
  int left = std::max(x0, 0);
  int top = std::max(y0, 0);
  int w = std::min(x0 + kSpotSide, screen.width) - left;
  int h = std::min(y0 + kSpotSide, screen.height) - top;
  capture->dx = left - x0;
  capture->dy = top - y0;
  capture->block = nullptr;
  if (w > 0 && h > 0 && screen.copyable) {
    if (x11.useShm) {
      XImage* grab = x11.grab;
      grab->width = w;
      grab->height = h;
      grab->bytes_per_line = (w * grab->bits_per_pixel + grab->bitmap_pad - 1) / grab->bitmap_pad *
                             (grab->bitmap_pad / 8);
      capture->block =
          XShmGetImage(x11.display, screen.root, grab, left, top, AllPlanes) ? grab : nullptr;
    } else {
      x11.lastError = 0;
      capture->block = XGetImage(x11.display, screen.root, left, top, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), AllPlanes, ZPixmap);
      if (capture->block == nullptr && x11.lastError == 0) {
        OutOfMemory();  // the server sent the pixels; there was no room for them
      }
    }
  }
  if (capture->block == nullptr || w < kSpotSide || h < kSpotSide) {
    std::fill_n(capture->pixels, kSpotSide * kSpotSide, kInvalidColor);
  }
  if (capture->block != nullptr) {
    ConvertSpot(capture);
  }
  HideUnseenPixels(screen, capture);
}

// The pointer's position on its screen, and which screen that is.
POINT QueryPointer() {
  Window pointerRoot;
  POINT pointer = QueryRootPointer(roots.screens[x11.screenNumber].root, &pointerRoot);
  for (int k = 0; k < roots.screenCount; ++k) {
    if (roots.screens[k].root == pointerRoot) {
      roots.pointerScreen = k;
    }
  }
  return pointer;
}

// The primary output's CRTC, for servers older than RandR 1.5; false when there is none.
bool GetPrimaryCrtcSize(ScreenSize* size) {
  Display* display = x11.display;
  Window root = roots.screens[x11.screenNumber].root;
  int eventBase;
  int errorBase;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
      !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) {
    return false;
  }
  RROutput primary = XRRGetOutputPrimary(display, root);
  if (primary == None) {
    return false;
  }
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  XRROutputInfo* output =
      resources != nullptr ? XRRGetOutputInfo(display, resources, primary) : nullptr;
  XRRCrtcInfo* crtc = output != nullptr && output->crtc != None
                          ? XRRGetCrtcInfo(display, resources, output->crtc)
                          : nullptr;
  if (crtc != nullptr) {
    *size = {static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
    XRRFreeCrtcInfo(crtc);
  }
  if (output != nullptr) {
    XRRFreeOutputInfo(output);
  }
  if (resources != nullptr) {
    XRRFreeScreenResources(resources);
  }
  return crtc != nullptr;
}

void CaptureRootSpot(int x0, int y0, Capture* capture) {
  if (roots.clientBlock != nullptr) {
    XDestroyImage(roots.clientBlock);
    roots.clientBlock = nullptr;
  }
  CaptureSpot(x0, y0, capture);
  if (!x11.useShm) {
    roots.clientBlock = capture->block;
  }
}

bool RootsReady(int) { return true; }

ScreenSize GetRootsPrimarySize() {
  POINT origin;
  return GetRootScreenSize(&origin);
}

void CloseRoots() {}

const PixelSource rootSource = {QueryPointer, CaptureRootSpot, RootsReady, GetRootsPrimarySize,
                                CloseRoots};

}  // namespace

void LearnRootScreens() {
  Display* display = x11.display;
  roots.pointerScreen = x11.screenNumber;
  roots.rgb888 = x11.colors == Colors::kMasks && x11.visual->red_mask == 0xFF0000 &&
                 x11.visual->green_mask == 0xFF00 && x11.visual->blue_mask == 0xFF;
  int eventBase;
  int errorBase;
  int major = 0;
  int minor = 0;
  roots.monitorsKnown = XRRQueryExtension(display, &eventBase, &errorBase) &&
                        XRRQueryVersion(display, &major, &minor) &&
                        (major > 1 || (major == 1 && minor >= 5));
  roots.screenCount = ScreenCount(display);
  roots.screens = static_cast<ScreenState*>(
      std::calloc(static_cast<size_t>(roots.screenCount), sizeof(ScreenState)));
  if (roots.screens == nullptr) {
    OutOfMemory();
  }
  for (int k = 0; k < roots.screenCount; ++k) {
    ScreenState* screen = &roots.screens[k];
    Visual* visual = DefaultVisual(display, k);
    screen->root = RootWindow(display, k);
    screen->width = DisplayWidth(display, k);
    screen->height = DisplayHeight(display, k);
    // Another screen's pixels are copied only when they can be drawn into the window as they are.
    screen->copyable =
        k == x11.screenNumber ||
        (x11.colors == Colors::kMasks && visual->c_class == TrueColor &&
         DefaultDepth(display, k) == x11.depth && visual->red_mask == x11.visual->red_mask &&
         visual->green_mask == x11.visual->green_mask &&
         visual->blue_mask == x11.visual->blue_mask);
    ReadMonitors(screen);
    XSelectInput(display, screen->root, StructureNotifyMask);  // to learn of resizes and monitors
  }
}

void NoteRootConfigured(const XConfigureEvent& event) {
  for (int k = 0; k < roots.screenCount; ++k) {
    ScreenState* screen = &roots.screens[k];
    if (event.window == screen->root) {
      screen->width = event.width;
      screen->height = event.height;
      ReadMonitors(screen);
    }
  }
}

// NOTE: Xwayland's roots are black, and its pointer moves only over X11 windows: read, they
// give readings that mean nothing. Xwayland 23.1 and later has an extension of its own; those
// before name their RandR outputs, and so the monitors made of them, XWAYLAND0, XWAYLAND1 and
// on. A few round trips, the monitors' names asked at once.
bool OnXwayland() {
  Display* display = x11.display;
  int opcode;
  int eventBase;
  int errorBase;
  if (XQueryExtension(display, "XWAYLAND", &opcode, &eventBase, &errorBase)) {
    return true;
  }
  // Older Xwayland has no such extension, but names its outputs. Asked only where the login made
  // the session Wayland's (XDG_SESSION_TYPE, which a terminal keeps where WAYLAND_DISPLAY is
  // lost): on an X server the round trips would hold back the window's start. Asked of the server
  // here, as the roots' screens are learnt only once the window is shown.
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  if (sessionType == nullptr || std::strcmp(sessionType, "wayland") != 0) {
    return false;
  }
  Window root = RootWindow(display, x11.screenNumber);
  int monitorCount = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &monitorCount);
  int count = std::min(monitorCount, kMaxNamedMonitors);
  Atom atoms[kMaxNamedMonitors];
  char* names[kMaxNamedMonitors];
  for (int k = 0; k < count; ++k) {
    atoms[k] = monitors[k].name;
  }
  if (monitors != nullptr) {
    XRRFreeMonitors(monitors);
  }
  bool found = false;
  if (count > 0 && XGetAtomNames(display, atoms, count, names)) {
    for (int k = 0; k < count; ++k) {
      found = found || IsXwaylandOutputName(names[k]);
      XFree(names[k]);
    }
  }
  return found;
}

const PixelSource* OpenRootSource() { return &rootSource; }

ScreenSize GetRootScreenSize(POINT* origin) {
  const ScreenState& screen = roots.screens[x11.screenNumber];
  *origin = {0, 0};
  for (int k = 0; k < screen.monitorCount; ++k) {
    if (screen.monitors[k].primary) {
      *origin = {screen.monitors[k].x, screen.monitors[k].y};
      return {screen.monitors[k].width, screen.monitors[k].height};
    }
  }
  ScreenSize size = {screen.width, screen.height};
  GetPrimaryCrtcSize(&size);
  return size;
}

}  // namespace rangemeter
