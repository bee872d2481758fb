// The X connection both halves of the Linux binding share: the display, the visual and colormap
// by which pixel values become colors, the images (the enlarged picture and the roots' grab, in
// MIT-SHM where the server can attach it), and how the binding stops.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/x11-binding.h"
#include "desktop/x11-pixels.h"

namespace rangemeter {

X11Connection x11 = {};

namespace {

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

int OnLostDisplay(Display*) {
  // NOTE: libxcb closes the connection when it has no room for a reply or an event (libX11
  // 1.8 then reports it here, with errno ENOMEM), so that is running out of memory.
  if (errno == ENOMEM) {
    OutOfMemory();
  }
  Fail("lost the connection to");
}

// Failures of single requests are not reported; the callers that must know look here.
int OnError(Display*, XErrorEvent* error) {
  x11.lastError = error->error_code;
  return 0;
}

Channel MakeChannel(unsigned long mask) {
  ComponentField field = GetComponentField(mask);
  Channel channel = {0, 0, 0, {}};
  if (field.bits == 0) {
    return channel;
  }
  int kept = std::min(field.bits, 8);
  channel.shift = field.shift + field.bits - kept;
  channel.mask = (1ul << kept) - 1;
  channel.bits = kept;
  for (unsigned long value = 0; value <= channel.mask; ++value) {
    channel.to8[value] = static_cast<unsigned char>(WidenComponent(value, kept));
  }
  return channel;
}

// The window's screen and how its pixel values become colors.
void ReadVisual() {
  x11.visual = DefaultVisual(x11.display, x11.screenNumber);
  x11.depth = DefaultDepth(x11.display, x11.screenNumber);
  x11.colormap = DefaultColormap(x11.display, x11.screenNumber);
  int visualClass = x11.visual->c_class;
  // NOTE: colormap visuals deeper than 8 bits are rare; they are read by their masks.
  x11.colors = visualClass == TrueColor     ? Colors::kMasks
               : visualClass == DirectColor ? Colors::kChannels
               : x11.depth <= 8             ? Colors::kPalette
                                            : Colors::kMasks;
  x11.channels[0] = MakeChannel(x11.visual->red_mask);
  x11.channels[1] = MakeChannel(x11.visual->green_mask);
  x11.channels[2] = MakeChannel(x11.visual->blue_mask);
}

bool CreateSharedImages() {
  Display* display = x11.display;
  XShmSegmentInfo* segment = &x11.segment;
  if (!XShmQueryExtension(display)) {
    return false;
  }
  unsigned depth = static_cast<unsigned>(x11.depth);
  x11.grab =
      XShmCreateImage(display, x11.visual, depth, ZPixmap, nullptr, segment, kSpotSide, kSpotSide);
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

}  // namespace

[[noreturn]] void OutOfMemory() { Stop("rangemeter: out of memory"); }

bool QuitTyped() {
  while (PollKey()) {
    if (ReadKey() == kQuitKey) {
      return true;
    }
  }
  return false;
}

void ConnectDisplay() {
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
  ReadVisual();
}

POINT QueryRootPointer(Window root, Window* pointerRoot) {
  *pointerRoot = None;
  Window child;
  int x = 0;
  int y = 0;
  int windowX;
  int windowY;
  unsigned int buttons;
  XQueryPointer(x11.display, root, pointerRoot, &child, &x, &y, &windowX, &windowY, &buttons);
  return {x, y};
}

XImage* CreateClientImage(int side) {
  XImage* image = XCreateImage(x11.display, x11.visual, static_cast<unsigned>(x11.depth), ZPixmap,
                               0, nullptr, static_cast<unsigned>(side), static_cast<unsigned>(side),
                               BitmapPad(x11.display), 0);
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

void CreateImages() {
  x11.useShm = CreateSharedImages();
  if (!x11.useShm) {
    ReleaseSharedImages();
    x11.picture = CreateClientImage(kEnlargedSide);
  }
}

}  // namespace rangemeter
