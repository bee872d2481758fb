// The desktop half of the Linux binding, on X11: the screen size, the magnifier window, the
// pointer, and the spot, captured once per pass and served to that pass's pixel reads.
//
// A pass is CopyEnlarged: DrainEvents (what the server told since the last pass), CaptureSpot
// (the spot's server pixels into the pass's buffer, ConvertSpot turning them into colours), then
// DrawSpot (the rows that changed, enlarged into the window). ReadCursor is QueryPointer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/screencast-portal.h"
#include "desktop/x11-pixels.h"
#include "meter/constants.h"

namespace rangemeter {

namespace {

// The spot as this pass captured it: what the pixel reads of the pass are served from, and what
// the window is drawn from.
struct Capture {
  int x0;
  int y0;
  COLORREF pixels[kSpotSide * kSpotSide];  // kInvalidColor where the spot was not captured
  XImage* block;                           // the server's pixels of the part captured, or null
  int dx;                                  // the block's top-left pixel is the spot's (dx, dy)
  int dy;
};

// How one colour component of a pixel value becomes 0..255.
struct Channel {
  int shift;               // from the pixel value down to the component's top 8 bits or fewer
  unsigned long mask;      // of the shifted value
  unsigned char to8[256];  // shifted value -> 0..255
};

// How the screen's pixel values become colours, by the visual's class.
enum class Colours {
  kMasks,     // TrueColor: the components are the pixel's bits
  kChannels,  // DirectColor: each component's bits index that component's colormap entries
  kPalette,   // PseudoColor, StaticColor, GrayScale, StaticGray: the value is a colormap entry
};

// The atoms the window's properties use.
struct Atoms {
  Atom utf8String;
  Atom netWmName;
  Atom netWmState;
  Atom netWmStateAbove;  // the state that keeps the magnifier above other windows
  Atom netFrameExtents;
};

// One X screen of the display: the pointer may be on any of them.
struct ScreenState {
  Window root;
  int width;
  int height;
  XRRMonitorInfo* monitors;  // RandR 1.5 monitors; pixels outside them are seen by nobody
  int monitorCount;          // 0: the whole screen is seen
  bool copyable;             // its pixels have the window's format, so the spot can come from it
};

// Everything the binding holds for the run, set up by Connect and OpenMagnifier.
struct X11Binding {
  Display* display;
  int screenNumber;  // the window's screen
  ScreenState* screens;
  int screenCount;
  int pointerScreen;  // the screen the pointer was on when last read
  bool monitorsKnown;  // the server speaks RandR 1.5

  Visual* visual;
  int depth;
  Colormap colormap;
  Colours colours;
  Channel channels[3];  // red, green, blue
  bool rgb888;          // the usual 24-bit layout, converted without the channels' tables
  COLORREF palette[256];  // pixel value -> colour, for the values of this pass's spot

  Atoms atoms;
  Window window;
  GC gc;
  COLORREF shown[kSpotSide * kSpotSide];  // the spot the window shows now
  bool redraw;                            // the window's picture must be drawn whatever it shows

  bool useShm;
  XShmSegmentInfo segment;
  XImage* grab;     // with shared memory: the spot's server pixels, sized per capture
  XImage* picture;  // the enlarged picture put into the window
  unsigned char black[4];  // the black pixel as the picture holds it

  int lastError;
  Capture spot;

  // Wayland: under Xwayland the root window's pixels and the pointer are not the screen's; there
  // they come from the desktop's screen cast.
  bool screencast;
  XImage* castBlock;  // the cast spot in the server's pixels, for the drawing
};

X11Binding x11 = {};

[[noreturn]] void Stop(const char* line) {
  PrintError(line);
  std::exit(1);  // the console's exit handlers give the terminal back
}

[[noreturn]] void OutOfMemory() { Stop("rangemeter: out of memory"); }

// The display's name as a message shows it: control characters, quotes and bytes beyond ASCII
// escaped, and cut short with an ellipsis when long.
void QuoteName(const char* name, char* out, size_t size) {
  size_t at = 0;
  auto put = [&](const char* text) {
    size_t length = std::strlen(text);
    if (at + length < size) {
      std::memcpy(out + at, text, length);
      at += length;
    }
  };
  put("\"");
  size_t k = 0;
  for (; name[k] != '\0' && k < static_cast<size_t>(kShownNameBytes); ++k) {
    unsigned char c = static_cast<unsigned char>(name[k]);
    char text[8] = {static_cast<char>(c), '\0'};
    if (c == '"' || c == '\\') {
      std::snprintf(text, sizeof text, "\\%c", c);
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(text, sizeof text, "\\x%02x", c);
    }
    put(text);
  }
  put(name[k] != '\0' ? "...\"" : "\"");
  out[at] = '\0';
}

[[noreturn]] void Fail(const char* what) {
  const char* name = x11.display != nullptr ? DisplayString(x11.display) : XDisplayName(nullptr);
  char line[128 + 8 * kShownNameBytes];
  if (*name == '\0') {
    std::snprintf(line, sizeof line, "rangemeter: %s X display: none is set (DISPLAY is empty)",
                  what);
  } else {
    char quoted[8 * kShownNameBytes];
    QuoteName(name, quoted, sizeof quoted);
    std::snprintf(line, sizeof line, "rangemeter: %s X display %s", what, quoted);
  }
  Stop(line);
}

int OnLostDisplay(Display*) { Fail("lost the connection to"); }

// Failures of single requests are not reported; the callers that must know look here.
int OnError(Display*, XErrorEvent* error) {
  x11.lastError = error->error_code;
  return 0;
}

// The screen's RandR 1.5 monitors, read anew.
void ReadMonitors(ScreenState* screen) {
  if (screen->monitors != nullptr) {
    XRRFreeMonitors(screen->monitors);
  }
  screen->monitors = nullptr;
  screen->monitorCount = 0;
  if (x11.monitorsKnown) {
    int count = 0;
    screen->monitors = XRRGetMonitors(x11.display, screen->root, True, &count);
    screen->monitorCount = screen->monitors != nullptr ? count : 0;
  }
}

Channel MakeChannel(unsigned long mask) {
  ComponentField field = GetComponentField(mask);
  Channel channel = {0, 0, {}};
  if (field.bits == 0) {
    return channel;
  }
  int kept = std::min(field.bits, 8);
  channel.shift = field.shift + field.bits - kept;
  channel.mask = (1ul << kept) - 1;
  for (unsigned long value = 0; value <= channel.mask; ++value) {
    channel.to8[value] = static_cast<unsigned char>(WidenComponent(value, kept));
  }
  return channel;
}

// The window's screen and how its pixel values become colours.
void ReadVisual() {
  x11.visual = DefaultVisual(x11.display, x11.screenNumber);
  x11.depth = DefaultDepth(x11.display, x11.screenNumber);
  x11.colormap = DefaultColormap(x11.display, x11.screenNumber);
  int visualClass = x11.visual->c_class;
  // NOTE: colormap visuals deeper than 8 bits are rare; they are read by their masks.
  x11.colours = visualClass == TrueColor     ? Colours::kMasks
                : visualClass == DirectColor ? Colours::kChannels
                : x11.depth <= 8             ? Colours::kPalette
                                             : Colours::kMasks;
  x11.channels[0] = MakeChannel(x11.visual->red_mask);
  x11.channels[1] = MakeChannel(x11.visual->green_mask);
  x11.channels[2] = MakeChannel(x11.visual->blue_mask);
  x11.rgb888 = x11.colours == Colours::kMasks && x11.visual->red_mask == 0xFF0000 &&
               x11.visual->green_mask == 0xFF00 && x11.visual->blue_mask == 0xFF;
}

// Opens the display and learns its screens; once, at the first call that needs the display.
void Connect() {
  if (x11.display != nullptr) {
    return;
  }
  // NOTE: XOpenDisplay says nothing of why it failed; a failed allocation leaves ENOMEM.
  errno = 0;
  x11.display = XOpenDisplay(nullptr);
  if (x11.display == nullptr) {
    if (errno == ENOMEM) {
      OutOfMemory();
    }
    Fail("cannot open");
  }
  Display* display = x11.display;
  XSetIOErrorHandler(OnLostDisplay);
  XSetErrorHandler(OnError);
  x11.screenNumber = DefaultScreen(display);
  x11.pointerScreen = x11.screenNumber;
  ReadVisual();
  int eventBase;
  int errorBase;
  int major = 0;
  int minor = 0;
  x11.monitorsKnown = XRRQueryExtension(display, &eventBase, &errorBase) &&
                      XRRQueryVersion(display, &major, &minor) &&
                      (major > 1 || (major == 1 && minor >= 5));
  x11.screenCount = ScreenCount(display);
  x11.screens = static_cast<ScreenState*>(
      std::calloc(static_cast<size_t>(x11.screenCount), sizeof(ScreenState)));
  if (x11.screens == nullptr) {
    OutOfMemory();
  }
  for (int k = 0; k < x11.screenCount; ++k) {
    ScreenState* screen = &x11.screens[k];
    Visual* visual = DefaultVisual(display, k);
    screen->root = RootWindow(display, k);
    screen->width = DisplayWidth(display, k);
    screen->height = DisplayHeight(display, k);
    // Another screen's pixels are copied only when they can be drawn into the window as they are.
    screen->copyable =
        k == x11.screenNumber ||
        (x11.colours == Colours::kMasks && visual->c_class == TrueColor &&
         DefaultDepth(display, k) == x11.depth && visual->red_mask == x11.visual->red_mask &&
         visual->green_mask == x11.visual->green_mask && visual->blue_mask == x11.visual->blue_mask);
    ReadMonitors(screen);
    XSelectInput(display, screen->root, StructureNotifyMask);  // to learn of resizes and monitors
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

COLORREF FromXColor(const XColor& colour) {
  const ComponentField wide = {0, 16};
  return static_cast<COLORREF>(GetComponent(colour.red, wide)) |
         static_cast<COLORREF>(GetComponent(colour.green, wide)) << 8 |
         static_cast<COLORREF>(GetComponent(colour.blue, wide)) << 16;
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

const unsigned char* BlockRow(const XImage* block, int row) {
  return reinterpret_cast<const unsigned char*>(block->data) + row * block->bytes_per_line;
}

// With a colormap, the colours of this pass's pixel values are asked of the server: other
// clients may change the colormap's entries at any time.
void ReadColormap(const XImage* block) {
  XColor colours[256];
  int count = 0;
  if (x11.colours == Colours::kPalette) {
    bool wanted[256] = {};
    for (int row = 0; row < block->height; ++row) {
      const unsigned char* in = BlockRow(block, row);
      for (int column = 0; column < block->width; ++column) {
        wanted[in[column]] = true;
      }
    }
    for (int value = 0; value < 256; ++value) {
      if (wanted[value]) {
        colours[count++].pixel = static_cast<unsigned long>(value);
      }
    }
  } else {
    // Entry k of every component at once: one pixel value whose every field is k.
    for (; count < 256; ++count) {
      unsigned long pixel = 0;
      for (const Channel& channel : x11.channels) {
        pixel |= (std::min(static_cast<unsigned long>(count), channel.mask)) << channel.shift;
      }
      colours[count].pixel = pixel;
    }
  }
  for (int k = 0; k < count; ++k) {
    colours[k].red = colours[k].green = colours[k].blue = 0;
  }
  XQueryColors(x11.display, x11.colormap, colours, count);
  for (int k = 0; k < count; ++k) {
    COLORREF colour = FromXColor(colours[k]);
    if (x11.colours == Colours::kPalette) {
      x11.palette[colours[k].pixel] = colour;
    } else {
      for (int c = 0; c < 3; ++c) {
        if (static_cast<unsigned long>(k) <= x11.channels[c].mask) {
          x11.channels[c].to8[k] = static_cast<unsigned char>(colour >> (8 * c));
        }
      }
    }
  }
}

// Converts the captured block into the spot's colours.
template <int kBytes, bool kMsbFirst>
void ConvertBlock(const XImage* block, Capture* capture) {
  for (int row = 0; row < block->height; ++row) {
    const unsigned char* in = BlockRow(block, row);
    COLORREF* out = capture->pixels + (capture->dy + row) * kSpotSide + capture->dx;
    if (kBytes == 4 && !kMsbFirst && x11.rgb888) {
      for (int column = 0; column < block->width; ++column) {
        COLORREF pixel = static_cast<COLORREF>(LoadPixel<4, false>(in + column * 4));
        out[column] = (pixel >> 16 & 0xFF) | (pixel & 0xFF00) | (pixel & 0xFF) << 16;
      }
    } else if (kBytes == 1 && x11.colours == Colours::kPalette) {
      for (int column = 0; column < block->width; ++column) {
        out[column] = x11.palette[in[column]];
      }
    } else {
      for (int column = 0; column < block->width; ++column) {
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

// The captured block's server pixels into the spot's colours.
void ConvertSpot(Capture* capture) {
  const XImage* block = capture->block;
  if (x11.colours != Colours::kMasks) {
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

// Wayland: the whole spot from the screen cast, its colours turned into the server's pixels for
// the drawing; black where no monitor is.
void CaptureCastSpot(int x0, int y0, Capture* capture) {
  CaptureScreencastSpot(x0, y0, capture->pixels);
  for (int i = 0; i < kSpotSide; ++i) {
    for (int j = 0; j < kSpotSide; ++j) {
      COLORREF colour = capture->pixels[i * kSpotSide + j];
      unsigned long pixel = 0;
      for (int c = 0; c < 3 && colour != kInvalidColor; ++c) {
        const Channel& channel = x11.channels[c];
        unsigned long value = colour >> (8 * c) & 0xFF;
        pixel |= (value * channel.mask + 127) / 255 << channel.shift;
      }
      XPutPixel(x11.castBlock, j, i, pixel);
    }
  }
  capture->block = x11.castBlock;
  capture->dx = 0;
  capture->dy = 0;
}

// The spot whose top-left corner is (x0, y0), on the screen the pointer was on, into the pass's
// buffer: its colours, and the server's pixels for the drawing.
void CaptureSpot(int x0, int y0, Capture* capture) {
  const ScreenState& screen = x11.screens[x11.pointerScreen];
  capture->x0 = x0;
  capture->y0 = y0;
  if (x11.screencast) {
    CaptureCastSpot(x0, y0, capture);
    return;
  }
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
      grab->bytes_per_line = (w * grab->bits_per_pixel + grab->bitmap_pad - 1) /
                             grab->bitmap_pad * (grab->bitmap_pad / 8);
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
  const XImage* picture = x11.picture;
  const XImage* block = capture.block;
  Pixel black;
  std::memcpy(&black, x11.black, sizeof black);
  for (int i = first; i <= last; ++i) {
    char* line = picture->data + i * kMagnification * picture->bytes_per_line;
    Pixel* out = reinterpret_cast<Pixel*>(line);
    const COLORREF* colours = capture.pixels + i * kSpotSide;
    int row = i - capture.dy;
    const Pixel* in = block != nullptr && row >= 0 && row < block->height
                          ? reinterpret_cast<const Pixel*>(BlockRow(block, row))
                          : nullptr;
    for (int j = 0; j < kSpotSide; ++j) {
      Pixel value = in != nullptr && colours[j] != kInvalidColor ? in[j - capture.dx] : black;
      for (int k = 0; k < kMagnification; ++k) {
        *out++ = value;
      }
    }
    for (int k = 1; k < kMagnification; ++k) {
      std::memcpy(line + k * picture->bytes_per_line, line,
                  static_cast<size_t>(picture->bytes_per_line));
    }
  }
}

// The window is drawn where what it should show has changed: the band of the spot's rows that
// differ from those shown. Most passes on a still screen cost no drawing at all.
void DrawSpot(const Capture& capture) {
  int first = 0;
  int last = kSpotSide - 1;
  if (!x11.redraw) {
    auto same = [&capture](int row) {
      return std::memcmp(x11.shown + row * kSpotSide, capture.pixels + row * kSpotSide,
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
  switch (x11.picture->bits_per_pixel / 8) {
    case 1: EnlargeRows<unsigned char>(capture, first, last); break;
    case 2: EnlargeRows<unsigned short>(capture, first, last); break;
    case 3: EnlargeRows<Pixel24>(capture, first, last); break;
    default: EnlargeRows<unsigned int>(capture, first, last); break;
  }
  int band = first * kMagnification;
  unsigned height = static_cast<unsigned>((last + 1 - first) * kMagnification);
  if (x11.useShm) {
    XShmPutImage(x11.display, x11.window, x11.gc, x11.picture, 0, band, 0, band, kEnlargedSide,
                 height, False);
  } else {
    XPutImage(x11.display, x11.window, x11.gc, x11.picture, 0, band, 0, band, kEnlargedSide,
              height);
  }
  XFlush(x11.display);
  std::memcpy(x11.shown, capture.pixels, sizeof x11.shown);
  x11.redraw = false;
}

// Shared memory with the server for both images, when the server offers it and can attach.
bool CreateSharedImages() {
  Display* display = x11.display;
  XShmSegmentInfo* segment = &x11.segment;
  if (!XShmQueryExtension(display)) {
    return false;
  }
  unsigned depth = static_cast<unsigned>(x11.depth);
  x11.grab = XShmCreateImage(display, x11.visual, depth, ZPixmap, nullptr, segment, kSpotSide,
                             kSpotSide);
  x11.picture = XShmCreateImage(display, x11.visual, depth, ZPixmap, nullptr, segment,
                                kEnlargedSide, kEnlargedSide);
  if (x11.grab == nullptr || x11.picture == nullptr) {
    return false;
  }
  size_t grabBytes = static_cast<size_t>(x11.grab->bytes_per_line) * kSpotSide;
  size_t pictureBytes = static_cast<size_t>(x11.picture->bytes_per_line) * kEnlargedSide;
  segment->shmid = shmget(IPC_PRIVATE, grabBytes + pictureBytes, IPC_CREAT | 0600);
  if (segment->shmid < 0) {
    return false;
  }
  segment->shmaddr = static_cast<char*>(shmat(segment->shmid, nullptr, 0));
  shmctl(segment->shmid, IPC_RMID, nullptr);  // the segment goes once both ends detach
  if (segment->shmaddr == reinterpret_cast<char*>(-1)) {
    return false;
  }
  segment->readOnly = False;
  x11.grab->data = segment->shmaddr;
  x11.picture->data = segment->shmaddr + grabBytes;
  // HACK: a server on another machine offers the extension but cannot attach the segment.
  x11.lastError = 0;
  XShmAttach(display, segment);
  XSync(display, False);
  return x11.lastError == 0;
}

// Gives back what a failed try at shared memory took: the images, of which XDestroyImage frees
// only the structure, and the process's attachment of the segment.
void ReleaseSharedImages() {
  for (XImage** image : {&x11.grab, &x11.picture}) {
    if (*image != nullptr) {
      XDestroyImage(*image);
      *image = nullptr;
    }
  }
  char* address = x11.segment.shmaddr;
  if (address != nullptr && address != reinterpret_cast<char*>(-1)) {
    shmdt(address);
  }
  x11.segment.shmaddr = nullptr;
}

// A side x side image of the window's format in the program's own memory.
XImage* CreateClientImage(int side) {
  XImage* image = XCreateImage(x11.display, x11.visual, static_cast<unsigned>(x11.depth), ZPixmap,
                               0, nullptr, static_cast<unsigned>(side),
                               static_cast<unsigned>(side), BitmapPad(x11.display), 0);
  if (image == nullptr) {
    OutOfMemory();
  }
  image->data = static_cast<char*>(
      std::malloc(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(side)));
  if (image->data == nullptr) {
    OutOfMemory();
  }
  return image;
}

void CreateImages() {
  x11.useShm = CreateSharedImages();
  if (!x11.useShm) {
    ReleaseSharedImages();
    x11.picture = CreateClientImage(kEnlargedSide);
  }
  XPutPixel(x11.picture, 0, 0, BlackPixel(x11.display, x11.screenNumber));
  std::memcpy(x11.black, x11.picture->data, static_cast<size_t>(x11.picture->bits_per_pixel / 8));
}

// Wayland: the image the cast spot is drawn from, and the first frames awaited.
void OpenCast() {
  x11.castBlock = CreateClientImage(kSpotSide);
  // HACK: mutter may send a monitor's first frame only once something on the screen changes;
  // the window, drawn until the frames are in, is that change. The first pass then measures
  // the screen, not the lack of a frame.
  for (int waited = 0; waited < kFirstFrameWaitMs; waited += kFrameNudgeMs) {
    XFillRectangle(x11.display, x11.window, x11.gc, 0, 0, kEnlargedSide, kEnlargedSide);
    XFlush(x11.display);
    if (WaitForScreencastFrames(kFrameNudgeMs)) {
      break;
    }
  }
}

// Keeps the window 320 x 320 outside, frame included, as the window manager reports its frame.
void FitToFrame() {
  Atom type;
  int format;
  unsigned long count;
  unsigned long left;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x11.display, x11.window, x11.atoms.netFrameExtents, 0, 4, False,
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
    int width = std::max(kWindowWidth - frame[0] - frame[1], 1);
    int height = std::max(kWindowHeight - frame[2] - frame[3], 1);
    XResizeWindow(x11.display, x11.window, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    x11.redraw = true;
  }
  if (data != nullptr) {
    XFree(data);
  }
}

// The window's and the roots' events are never waited for: those the round trips brought in are
// dealt with here, once per pass, so that none pile up.
void DrainEvents() {
  while (XQLength(x11.display) > 0) {
    XEvent event;
    XNextEvent(x11.display, &event);
    if (event.type == Expose) {
      x11.redraw = true;
    } else if (event.type == PropertyNotify && event.xproperty.atom == x11.atoms.netFrameExtents) {
      FitToFrame();
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == x11.window) {
      Stop("rangemeter: the magnifier window was closed");
    } else if (event.type == ConfigureNotify) {
      // A root's size, or its monitors: the server tells both with this event.
      for (int k = 0; k < x11.screenCount; ++k) {
        ScreenState* screen = &x11.screens[k];
        if (event.xconfigure.window == screen->root) {
          screen->width = event.xconfigure.width;
          screen->height = event.xconfigure.height;
          ReadMonitors(screen);
        }
      }
    }
  }
}

// The pointer's position on its screen, and which screen that is.
POINT QueryPointer() {
  Window pointerRoot = None;
  Window child;
  int x = 0;
  int y = 0;
  int windowX;
  int windowY;
  unsigned int buttons;
  XQueryPointer(x11.display, x11.screens[x11.screenNumber].root, &pointerRoot, &child, &x, &y,
                &windowX, &windowY, &buttons);
  for (int k = 0; k < x11.screenCount; ++k) {
    if (x11.screens[k].root == pointerRoot) {
      x11.pointerScreen = k;
    }
  }
  return {x, y};
}

// The primary output's CRTC, for servers older than RandR 1.5; false when there is none.
bool GetPrimaryCrtcSize(ScreenSize* size) {
  Display* display = x11.display;
  Window root = x11.screens[x11.screenNumber].root;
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

}  // namespace

ScreenSize GetScreenSize() {
  Connect();
  const ScreenState& screen = x11.screens[x11.screenNumber];
  for (int k = 0; k < screen.monitorCount; ++k) {
    if (screen.monitors[k].primary) {
      return {screen.monitors[k].width, screen.monitors[k].height};
    }
  }
  ScreenSize size = {screen.width, screen.height};
  GetPrimaryCrtcSize(&size);
  return size;
}

Magnifier OpenMagnifier() {
  Connect();
  Display* display = x11.display;
  // Wayland: the screen cast is asked for before the window shows.
  x11.screencast = InWaylandSession();
  if (x11.screencast) {
    OpenScreencast();
  }
  const char* names[] = {"UTF8_STRING", "_NET_WM_NAME", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
                         "_NET_FRAME_EXTENTS"};
  Atom found[5];
  XInternAtoms(display, const_cast<char**>(names), 5, False, found);
  x11.atoms = {found[0], found[1], found[2], found[3], found[4]};

  x11.lastError = 0;
  XSetWindowAttributes attributes = {};
  attributes.background_pixmap = None;  // nothing is cleared: the picture stays until redrawn
  attributes.bit_gravity = NorthWestGravity;
  attributes.event_mask = ExposureMask | PropertyChangeMask | StructureNotifyMask;
  x11.window = XCreateWindow(display, x11.screens[x11.screenNumber].root, kWindowX, kWindowY,
                             kWindowWidth, kWindowHeight, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixmap | CWBitGravity | CWEventMask,
                             &attributes);
  XStoreName(display, x11.window, kWindowTitle);
  XChangeProperty(display, x11.window, x11.atoms.netWmName, x11.atoms.utf8String, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(kWindowTitle),
                  static_cast<int>(std::strlen(kWindowTitle)));
  XChangeProperty(display, x11.window, x11.atoms.netWmState, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&x11.atoms.netWmStateAbove), 1);
  // The position is the frame's top-left corner, as the user asked for it.
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) {
    OutOfMemory();
  }
  hints->flags = USPosition | USSize | PWinGravity;
  hints->x = kWindowX;
  hints->y = kWindowY;
  hints->width = kWindowWidth;
  hints->height = kWindowHeight;
  hints->win_gravity = NorthWestGravity;
  XSetWMNormalHints(display, x11.window, hints);
  XFree(hints);
  XMapWindow(display, x11.window);
  x11.gc = XCreateGC(display, x11.window, 0, nullptr);
  if (x11.gc == nullptr) {
    OutOfMemory();
  }
  XSync(display, False);
  x11.redraw = true;
  if (x11.lastError != 0) {
    return {nullptr, &x11.spot};
  }
  CreateImages();
  if (x11.screencast) {
    OpenCast();
  }
  return {&x11.window, &x11.spot};
}

POINT ReadCursor() {
  return x11.screencast ? ReadScreencastPointer() : QueryPointer();  // Wayland: from the cast
}

void CopyEnlarged(Magnifier magnifier, int x0, int y0) {
  Capture* capture = static_cast<Capture*>(magnifier.screen);
  if (x11.screencast) {
    XPending(x11.display);  // Wayland: no round trip of a pass brings the window's events in
  }
  DrainEvents();
  CaptureSpot(x0, y0, capture);
  DrawSpot(*capture);
  if (capture->block != nullptr && !x11.useShm && !x11.screencast) {
    XDestroyImage(capture->block);
  }
  capture->block = nullptr;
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
