// The desktop half of the Linux binding, on X11: the screen size, the magnifier window, the
// pointer, and the spot, captured once per pass and served to that pass's pixel reads.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/screencast-portal.h"
#include "meter/constants.h"

namespace rangemeter {

namespace {

constexpr int kEnlargement = kEnlargedSide / kSpotSide;

// The spot as this pass captured it: what the pixel reads of the pass are served from.
struct Capture {
  int x0;
  int y0;
  COLORREF pixels[kSpotSide * kSpotSide];
};

// How one colour component sits in the server's pixel values.
struct Channel {
  int shift;               // from the pixel value down to the component's top 8 bits or fewer
  unsigned long mask;      // of the shifted value
  unsigned char to8[256];  // shifted value -> 0..255
};

Display* display = nullptr;
Window root;
int rootWidth = 0;
int rootHeight = 0;
Window window;
GC gc;
Atom frameExtentsAtom;
Channel channels[3];  // red, green, blue
bool rgb888 = false;  // the usual 24-bit layout, converted without the channels' tables

Capture spot;
COLORREF shown[kSpotSide * kSpotSide];  // the spot the window shows now
bool redraw = true;                     // the window's picture must be drawn whatever it shows

bool useShm = false;
XShmSegmentInfo segment;
XImage* grab = nullptr;     // with shared memory: the spot's server pixels, sized per capture
XImage* picture = nullptr;  // the enlarged picture put into the window
int lastError = 0;

// Wayland: under Xwayland the root window's pixels and the pointer are not the screen's; there
// they come from the desktop's screen cast, and this image holds the spot in the server's pixels
// for the window.
bool screencast = false;
XImage* castImage = nullptr;

void Fail(const char* what) {
  const char* name = display != nullptr ? DisplayString(display) : XDisplayName(nullptr);
  char line[256];
  if (*name == '\0') {
    std::snprintf(line, sizeof line, "rangemeter: %s X display: none is set (DISPLAY is empty)",
                  what);
  } else {
    std::snprintf(line, sizeof line, "rangemeter: %s X display \"%s\"", what, name);
  }
  PrintError(line);
  std::exit(1);  // the console's exit handlers give the terminal back
}

int OnLostDisplay(Display*) {
  Fail("lost the connection to");
  return 0;
}

// Failures of single requests are not reported; the one caller that must know looks here.
int OnError(Display*, XErrorEvent* error) {
  lastError = error->error_code;
  return 0;
}

void Connect() {
  if (display != nullptr) {
    return;
  }
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    Fail("cannot open");
  }
  XSetIOErrorHandler(OnLostDisplay);
  XSetErrorHandler(OnError);
  root = DefaultRootWindow(display);
  rootWidth = DisplayWidth(display, DefaultScreen(display));
  rootHeight = DisplayHeight(display, DefaultScreen(display));
  XSelectInput(display, root, StructureNotifyMask);  // to learn of the screen's resizes
}

Channel MakeChannel(unsigned long mask) {
  Channel channel = {0, 0, {}};
  if (mask == 0) {
    return channel;
  }
  int low = 0;
  while (((mask >> low) & 1) == 0) {
    ++low;
  }
  int bits = 0;
  while (((mask >> (low + bits)) & 1) != 0) {
    ++bits;
  }
  int kept = std::min(bits, 8);
  channel.shift = low + bits - kept;
  channel.mask = (1ul << kept) - 1;
  for (unsigned long value = 0; value <= channel.mask; ++value) {
    channel.to8[value] = static_cast<unsigned char>((value * 255 + channel.mask / 2) / channel.mask);
  }
  return channel;
}

inline COLORREF ToColorref(unsigned long pixel) {
  return static_cast<COLORREF>(channels[0].to8[(pixel >> channels[0].shift) & channels[0].mask]) |
         static_cast<COLORREF>(channels[1].to8[(pixel >> channels[1].shift) & channels[1].mask])
             << 8 |
         static_cast<COLORREF>(channels[2].to8[(pixel >> channels[2].shift) & channels[2].mask])
             << 16;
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

// Converts the captured w x h block, whose top-left pixel is the spot's (dx, dy).
template <int kBytes, bool kMsbFirst>
void ConvertBlock(const XImage* image, int dx, int dy, int w, int h, Capture* capture) {
  for (int row = 0; row < h; ++row) {
    const unsigned char* in =
        reinterpret_cast<const unsigned char*>(image->data) + row * image->bytes_per_line;
    COLORREF* out = capture->pixels + (dy + row) * kSpotSide + dx;
    if (kBytes == 4 && !kMsbFirst && rgb888) {
      for (int column = 0; column < w; ++column) {
        COLORREF pixel = static_cast<COLORREF>(LoadPixel<4, false>(in + column * 4));
        out[column] = (pixel >> 16 & 0xFF) | (pixel & 0xFF00) | (pixel & 0xFF) << 16;
      }
      continue;
    }
    for (int column = 0; column < w; ++column) {
      out[column] = ToColorref(LoadPixel<kBytes, kMsbFirst>(in + column * kBytes));
    }
  }
}

template <int kBytes>
void ConvertBlock(const XImage* image, int dx, int dy, int w, int h, Capture* capture) {
  if (image->byte_order == MSBFirst) {
    ConvertBlock<kBytes, true>(image, dx, dy, w, h, capture);
  } else {
    ConvertBlock<kBytes, false>(image, dx, dy, w, h, capture);
  }
}

struct Pixel24 {
  unsigned char bytes[3];
};

// Draws the spot's rows first..last enlarged into the picture: the captured block as the server
// gave it, each pixel a kEnlargement-square block, and black where the spot is off the screen.
template <typename Pixel>
void EnlargeBlock(const XImage* image, int dx, int dy, int w, int h, int first, int last) {
  for (int i = first; i <= last; ++i) {
    char* line = picture->data + i * kEnlargement * picture->bytes_per_line;
    Pixel* out = reinterpret_cast<Pixel*>(line);
    if (image == nullptr || i < dy || i >= dy + h) {
      std::memset(line, 0, static_cast<size_t>(picture->bytes_per_line));
    } else {
      const Pixel* in = reinterpret_cast<const Pixel*>(image->data + (i - dy) * image->bytes_per_line);
      Pixel black = {};
      for (int j = 0; j < kSpotSide; ++j) {
        Pixel value = j >= dx && j < dx + w ? in[j - dx] : black;
        for (int k = 0; k < kEnlargement; ++k) {
          *out++ = value;
        }
      }
    }
    for (int k = 1; k < kEnlargement; ++k) {
      std::memcpy(line + k * picture->bytes_per_line, line,
                  static_cast<size_t>(picture->bytes_per_line));
    }
  }
}

// Shared memory with the server for both images, when the server offers it and can attach.
bool CreateSharedImages(Visual* visual, int depth) {
  if (!XShmQueryExtension(display)) {
    return false;
  }
  grab = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                         &segment, kSpotSide, kSpotSide);
  picture = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                            &segment, kEnlargedSide, kEnlargedSide);
  if (grab == nullptr || picture == nullptr) {
    return false;
  }
  size_t grabBytes = static_cast<size_t>(grab->bytes_per_line) * kSpotSide;
  size_t pictureBytes = static_cast<size_t>(picture->bytes_per_line) * kEnlargedSide;
  segment.shmid = shmget(IPC_PRIVATE, grabBytes + pictureBytes, IPC_CREAT | 0600);
  if (segment.shmid < 0) {
    return false;
  }
  segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  shmctl(segment.shmid, IPC_RMID, nullptr);  // the segment goes once both ends detach
  if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
    return false;
  }
  segment.readOnly = False;
  grab->data = segment.shmaddr;
  picture->data = segment.shmaddr + grabBytes;
  // HACK: a server on another machine offers the extension but cannot attach the segment.
  lastError = 0;
  XShmAttach(display, &segment);
  XSync(display, False);
  return lastError == 0;
}

// Gives back what a failed try at shared memory took: the images, of which XDestroyImage frees
// only the structure, and the process's attachment of the segment.
void ReleaseSharedImages() {
  for (XImage** image : {&grab, &picture}) {
    if (*image != nullptr) {
      XDestroyImage(*image);
      *image = nullptr;
    }
  }
  if (segment.shmaddr != nullptr && segment.shmaddr != reinterpret_cast<char*>(-1)) {
    shmdt(segment.shmaddr);
  }
  segment.shmaddr = nullptr;
}

void CreateImages(Visual* visual, int depth) {
  useShm = CreateSharedImages(visual, depth);
  if (useShm) {
    return;
  }
  ReleaseSharedImages();
  picture = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                         kEnlargedSide, kEnlargedSide, BitmapPad(display), 0);
  picture->data = static_cast<char*>(
      std::malloc(static_cast<size_t>(picture->bytes_per_line) * kEnlargedSide));
}

// Wayland: the captured spot as the server's pixels, black where no monitor is.
XImage* DrawableCast(const Capture& capture) {
  for (int i = 0; i < kSpotSide; ++i) {
    for (int j = 0; j < kSpotSide; ++j) {
      COLORREF colour = capture.pixels[i * kSpotSide + j];
      unsigned long pixel = 0;
      for (int c = 0; c < 3 && colour != kInvalidColor; ++c) {
        unsigned long value = colour >> (8 * c) & 0xFF;
        pixel |= (value * channels[c].mask + 127) / 255 << channels[c].shift;
      }
      XPutPixel(castImage, j, i, pixel);
    }
  }
  return castImage;
}

// Keeps the window 320 x 320 outside, frame included, as the window manager reports its frame.
void FitToFrame() {
  Atom type;
  int format;
  unsigned long count;
  unsigned long left;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, frameExtentsAtom, 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &left, &data) == Success &&
      data != nullptr && format == 32 && count == 4) {
    const long* extents = reinterpret_cast<const long*>(data);  // left, right, top, bottom
    int width = kWindowWidth - static_cast<int>(extents[0] + extents[1]);
    int height = kWindowHeight - static_cast<int>(extents[2] + extents[3]);
    XResizeWindow(display, window, static_cast<unsigned>(std::max(width, 1)),
                  static_cast<unsigned>(std::max(height, 1)));
    redraw = true;
  }
  if (data != nullptr) {
    XFree(data);
  }
}

// The window's events are never waited for: those the round trips brought in are dealt with
// here, once per pass, so that none pile up.
void DrainEvents() {
  while (XQLength(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose) {
      redraw = true;
    } else if (event.type == PropertyNotify && event.xproperty.atom == frameExtentsAtom) {
      FitToFrame();
    } else if (event.type == ConfigureNotify && event.xconfigure.window == root) {
      rootWidth = event.xconfigure.width;
      rootHeight = event.xconfigure.height;
    }
  }
}

}  // namespace

ScreenSize GetScreenSize() {
  Connect();
  ScreenSize size = {rootWidth, rootHeight};
  int eventBase;
  int errorBase;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
      !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) {
    return size;
  }
  RROutput primary = XRRGetOutputPrimary(display, root);
  if (primary == None) {
    return size;
  }
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  XRROutputInfo* output = resources != nullptr ? XRRGetOutputInfo(display, resources, primary)
                                               : nullptr;
  XRRCrtcInfo* crtc = output != nullptr && output->crtc != None
                          ? XRRGetCrtcInfo(display, resources, output->crtc)
                          : nullptr;
  if (crtc != nullptr) {
    size = {static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
    XRRFreeCrtcInfo(crtc);
  }
  if (output != nullptr) {
    XRRFreeOutputInfo(output);
  }
  if (resources != nullptr) {
    XRRFreeScreenResources(resources);
  }
  return size;
}

Magnifier OpenMagnifier() {
  Connect();
  // Wayland: the screen cast is asked for before the window shows.
  screencast = InWaylandSession();
  if (screencast) {
    OpenScreencast();
  }
  int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  int depth = DefaultDepth(display, screen);
  channels[0] = MakeChannel(visual->red_mask);
  channels[1] = MakeChannel(visual->green_mask);
  channels[2] = MakeChannel(visual->blue_mask);
  rgb888 = visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;

  const char* names[] = {"UTF8_STRING", "_NET_WM_NAME", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
                         "_NET_FRAME_EXTENTS"};
  Atom atoms[5];
  XInternAtoms(display, const_cast<char**>(names), 5, False, atoms);
  frameExtentsAtom = atoms[4];

  lastError = 0;
  XSetWindowAttributes attributes = {};
  attributes.background_pixmap = None;  // nothing is cleared: the picture stays until redrawn
  attributes.bit_gravity = NorthWestGravity;
  attributes.event_mask = ExposureMask | PropertyChangeMask;
  window = XCreateWindow(display, root, kWindowX, kWindowY, kWindowWidth, kWindowHeight, 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixmap | CWBitGravity | CWEventMask, &attributes);
  XStoreName(display, window, kWindowTitle);
  XChangeProperty(display, window, atoms[1], atoms[0], 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kWindowTitle),
                  static_cast<int>(std::strlen(kWindowTitle)));
  XChangeProperty(display, window, atoms[2], XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&atoms[3]), 1);
  // The position is the frame's top-left corner, as the user asked for it.
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | USSize | PWinGravity;
  hints->x = kWindowX;
  hints->y = kWindowY;
  hints->width = kWindowWidth;
  hints->height = kWindowHeight;
  hints->win_gravity = NorthWestGravity;
  XSetWMNormalHints(display, window, hints);
  XFree(hints);
  XMapWindow(display, window);
  gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  if (lastError != 0) {
    return {nullptr, &spot};
  }
  CreateImages(visual, depth);
  if (screencast) {
    castImage = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                             kSpotSide, kSpotSide, BitmapPad(display), 0);
    castImage->data = static_cast<char*>(
        std::malloc(static_cast<size_t>(castImage->bytes_per_line) * kSpotSide));
    // Wayland. HACK: mutter may send a monitor's first frame only once the screen changes;
    // the window, drawn until the frames are in, is that change. The first pass then measures
    // the screen, not the lack of a frame.
    for (int waited = 0; waited < kFirstFrameWaitMs; waited += kFrameNudgeMs) {
      XFillRectangle(display, window, gc, 0, 0, kEnlargedSide, kEnlargedSide);
      XFlush(display);
      if (WaitForScreencastFrames(kFrameNudgeMs)) {
        break;
      }
    }
  }
  return {&window, &spot};
}

POINT ReadCursor() {
  if (screencast) {
    return ReadScreencastPointer();  // Wayland
  }
  Window pointerRoot;
  Window child;
  int x = 0;
  int y = 0;
  int windowX;
  int windowY;
  unsigned int buttons;
  XQueryPointer(display, root, &pointerRoot, &child, &x, &y, &windowX, &windowY, &buttons);
  return {x, y};
}

void CopyEnlarged(Magnifier magnifier, int x0, int y0) {
  if (screencast) {
    XPending(display);  // Wayland: no round trip of a pass brings the window's events in
  }
  DrainEvents();
  Capture* capture = static_cast<Capture*>(magnifier.screen);
  capture->x0 = x0;
  capture->y0 = y0;
  // Only the part of the spot on the screen is asked for: a request reaching past the screen's
  // edge would fail as a whole.
  int left = std::max(x0, 0);
  int top = std::max(y0, 0);
  int w = std::min(x0 + kSpotSide, rootWidth) - left;
  int h = std::min(y0 + kSpotSide, rootHeight) - top;
  int dx = left - x0;
  int dy = top - y0;
  XImage* image = nullptr;
  if (screencast) {
    // Wayland: the whole spot from the cast, already converted.
    CaptureScreencastSpot(x0, y0, capture->pixels);
    image = DrawableCast(*capture);
    dx = dy = 0;
    w = h = kSpotSide;
  } else if (w > 0 && h > 0) {
    if (useShm) {
      grab->width = w;
      grab->height = h;
      grab->bytes_per_line =
          (w * grab->bits_per_pixel + grab->bitmap_pad - 1) / grab->bitmap_pad * (grab->bitmap_pad / 8);
      image = XShmGetImage(display, root, grab, left, top, AllPlanes) ? grab : nullptr;
    } else {
      image = XGetImage(display, root, left, top, static_cast<unsigned>(w),
                        static_cast<unsigned>(h), AllPlanes, ZPixmap);
    }
  }
  if (image == nullptr || w < kSpotSide || h < kSpotSide) {
    std::fill_n(capture->pixels, kSpotSide * kSpotSide, kInvalidColor);
  }
  int bytes = image != nullptr ? image->bits_per_pixel / 8 : 0;
  if (image != nullptr && !screencast) {
    switch (bytes) {
      case 1: ConvertBlock<1>(image, dx, dy, w, h, capture); break;
      case 2: ConvertBlock<2>(image, dx, dy, w, h, capture); break;
      case 3: ConvertBlock<3>(image, dx, dy, w, h, capture); break;
      default: ConvertBlock<4>(image, dx, dy, w, h, capture); break;
    }
  }

  // The window is drawn where what it should show has changed: the band of the spot's rows that
  // differ from those shown. Most passes on a still screen cost no drawing at all.
  int first = 0;
  int last = kSpotSide - 1;
  if (!redraw) {
    while (first <= last && std::memcmp(shown + first * kSpotSide, capture->pixels + first * kSpotSide,
                                        sizeof(COLORREF) * kSpotSide) == 0) {
      ++first;
    }
    while (last >= first && std::memcmp(shown + last * kSpotSide, capture->pixels + last * kSpotSide,
                                        sizeof(COLORREF) * kSpotSide) == 0) {
      --last;
    }
  }
  if (first <= last) {
    switch (bytes) {
      case 1: EnlargeBlock<unsigned char>(image, dx, dy, w, h, first, last); break;
      case 2: EnlargeBlock<unsigned short>(image, dx, dy, w, h, first, last); break;
      case 3: EnlargeBlock<Pixel24>(image, dx, dy, w, h, first, last); break;
      default: EnlargeBlock<unsigned int>(image, dx, dy, w, h, first, last); break;
    }
    int band = first * kEnlargement;
    unsigned height = static_cast<unsigned>((last + 1 - first) * kEnlargement);
    if (useShm) {
      XShmPutImage(display, window, gc, picture, 0, band, 0, band, kEnlargedSide, height, False);
    } else {
      XPutImage(display, window, gc, picture, 0, band, 0, band, kEnlargedSide, height);
    }
    XFlush(display);
    std::memcpy(shown, capture->pixels, sizeof shown);
    redraw = false;
  }
  if (image != nullptr && !useShm && !screencast) {
    XDestroyImage(image);
  }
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
