// Paints exact pixels on the X root window and reads screen pixels back.
//   xpaint paint FILE.ppm     the binary PPM becomes the root window's background, at (0, 0)
//   xpaint read X Y W H       prints the screen's pixels as rrggbb, one row of the area a line
//   xpaint grab FILE.ppm      writes the whole screen, windows included, as a binary PPM
//   xpaint focus WINDOW       offers the keyboard focus to a top-level window the way a window
//                             manager does on a click: a WM_TAKE_FOCUS message, for displays
//                             that run no window manager
//   xpaint open               only opens the display: status 0 where programs can connect
// The root background outlives this client, so start the server with -noreset.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "desktop/x11-pixels.h"

namespace {

// Pixel values and colors on the default screen: the program's own conversion on visuals whose
// pixels hold their components, the colormap on the others.
struct Colors {
  Display* display;
  Visual* visual;
  Colormap colormap;
  // Both maps are used only where the visual is not TrueColor. There, each conversion costs a
  // round trip to the server, so a color or pixel value met again is answered from here.
  std::map<unsigned, unsigned long> allocated;  // rrggbb -> pixel value
  std::map<unsigned long, unsigned> queried;    // pixel value -> rrggbb
};

// Borrows the display and its default visual and colormap, so the result must not outlive the
// connection. Both caches start empty.
Colors GetColors(Display* display) {
  int screen = DefaultScreen(display);
  return {display, DefaultVisual(display, screen), DefaultColormap(display, screen), {}, {}};
}

// On a TrueColor visual the pixel is computed from the masks alone; on others the server picks a
// colormap entry, and the answer is remembered by color.
unsigned long ToPixel(Colors* colors, const unsigned char rgb[3]) {
  const Visual* visual = colors->visual;
  if (visual->c_class == TrueColor) {
    const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    unsigned long pixel = 0;
    for (int c = 0; c < 3; ++c) {
      rangemeter::ComponentField field = rangemeter::GetComponentField(masks[c]);
      // The three masks cover separate bits, so the narrowed and shifted components can simply be
      // ORed together.
      pixel |= rangemeter::NarrowComponent(rgb[c], field.bits) << field.shift;
    }
    return pixel;
  }
  // Packs the color as rrggbb: bytes 12, 34, 56 (hex) give the key 0x123456.
  unsigned key = static_cast<unsigned>(rgb[0]) << 16 | rgb[1] << 8 | rgb[2];
  auto known = colors->allocated.find(key);
  if (known != colors->allocated.end()) {
    return known->second;
  }
  XColor color = {};
  // X colors have 16 bits per component. Multiplying by 257 repeats the byte, so 0x80 becomes
  // 0x8080 and 0xff becomes 0xffff, the full range.
  color.red = static_cast<unsigned short>(rgb[0] * 257);
  color.green = static_cast<unsigned short>(rgb[1] * 257);
  color.blue = static_cast<unsigned short>(rgb[2] * 257);
  if (!XAllocColor(colors->display, colors->colormap, &color)) {
    std::fprintf(stderr, "xpaint: no colormap entry for %06x\n", key);
  }
  // Stored after a refusal too, so each color is reported once rather than for every pixel that
  // has it.
  colors->allocated[key] = color.pixel;
  return color.pixel;
}

// rrggbb of a pixel value.
unsigned FromPixel(Colors* colors, unsigned long pixel) {
  const Visual* visual = colors->visual;
  if (visual->c_class == TrueColor) {
    const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    unsigned rgb = 0;
    for (int c = 0; c < 3; ++c) {
      // Red goes in first and is pushed up by the later two: 0x12, then 0x1234, then 0x123456.
      rgb = rgb << 8 | rangemeter::GetComponent(pixel, rangemeter::GetComponentField(masks[c]));
    }
    return rgb;
  }
  auto known = colors->queried.find(pixel);
  if (known != colors->queried.end()) {
    return known->second;
  }
  XColor color = {};
  color.pixel = pixel;
  XQueryColor(colors->display, colors->colormap, &color);
  // XQueryColor answers with 16-bit components, so describing each as a 16-bit field at shift 0
  // lets the same conversion reduce it to 8 bits.
  const rangemeter::ComponentField wide = {0, 16};
  unsigned rgb = rangemeter::GetComponent(color.red, wide) << 16 |
                 rangemeter::GetComponent(color.green, wide) << 8 |
                 rangemeter::GetComponent(color.blue, wide);
  colors->queried[pixel] = rgb;
  return rgb;
}

int Paint(Display* display, const char* path) {
  FILE* file = std::fopen(path, "rb");
  int width = 0;
  int height = 0;
  int maxval = 0;
  // The fgetc takes the single whitespace byte that ends the header; without it fread would start
  // one byte early and shift every component. A header with a # comment between its numbers is
  // refused.
  if (file == nullptr || std::fscanf(file, "P6 %d %d %d", &width, &height, &maxval) != 3 ||
      maxval != 255 || std::fgetc(file) == EOF) {
    std::fprintf(stderr, "xpaint: %s is not a binary PPM\n", path);
    return 2;
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  if (std::fread(rgb.data(), 1, rgb.size(), file) != rgb.size()) {
    std::fprintf(stderr, "xpaint: %s is short\n", path);
    return 2;
  }
  std::fclose(file);

  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  Visual* visual = DefaultVisual(display, screen);
  unsigned depth = static_cast<unsigned>(DefaultDepth(display, screen));
  Colors colors = GetColors(display);
  // The pixmap must have the root's depth, or the server refuses it as the root's background.
  Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), depth);
  // With 0 for the bytes per line, Xlib works them out from the width and the 32-bit padding: 3
  // pixels of 16 bits take 6 bytes, padded to 8. The buffer can therefore be sized only after this
  // call.
  XImage* image = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  // Has to come from malloc, because XDestroyImage releases the data together with the image.
  image->data = static_cast<char*>(
      std::malloc(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows in the file have no padding: in an image 4 wide, pixel (1, 2) starts at byte (2 * 4 +
      // 1) * 3 = 27. XPutPixel takes care of the image's own layout and byte order.
      XPutPixel(image, x, y, ToPixel(&colors, &rgb[(static_cast<size_t>(y) * width + x) * 3]));
    }
  }
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  if (visual->c_class != TrueColor) {
    // The colormap entries painted with stay allocated when this client ends.
    XSetCloseDownMode(display, RetainPermanent);
  }
  // Setting the background repaints nothing by itself; the clear makes it show. X tiles a
  // background pixmap, so an image smaller than the screen repeats.
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  XFreeGC(display, gc);
  // The server keeps the pixmap's contents for as long as the root uses them, so this client's
  // handle can go.
  XFreePixmap(display, pixmap);
  XDestroyImage(image);
  // Waits until the server has handled the requests, so the new background is in place when the
  // program ends.
  XSync(display, False);
  return 0;
}

// Reading from the root window includes the visible windows above it. The area must lie within the
// screen. The caller destroys the image.
XImage* GetScreenImage(Display* display, int x, int y, int width, int height) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "xpaint: cannot read %dx%d at (%d, %d)\n", width, height, x, y);
  }
  return image;
}

// Takes the whole area in one request before printing, so all rows show the same moment.
int Read(Display* display, int x, int y, int width, int height) {
  XImage* image = GetScreenImage(display, x, y, width, height);
  if (image == nullptr) {
    return 2;
  }
  Colors colors = GetColors(display);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      std::printf("%s%06x", column ? " " : "", FromPixel(&colors, XGetPixel(image, column, row)));
    }
    std::printf("\n");
  }
  XDestroyImage(image);
  return 0;
}

int Grab(Display* display, const char* path) {
  int screen = DefaultScreen(display);
  int width = DisplayWidth(display, screen);
  int height = DisplayHeight(display, screen);
  XImage* image = GetScreenImage(display, 0, 0, width, height);
  FILE* file = std::fopen(path, "wb");
  if (image == nullptr || file == nullptr) {
    return 2;
  }
  Colors colors = GetColors(display);
  // Exactly one newline follows the header, which is what Paint skips before the pixels, so a
  // grabbed file can be painted again.
  std::fprintf(file, "P6 %d %d 255\n", width, height);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      unsigned rgb = FromPixel(&colors, XGetPixel(image, column, row));
      const unsigned char bytes[3] = {static_cast<unsigned char>(rgb >> 16),
                                      static_cast<unsigned char>(rgb >> 8),
                                      static_cast<unsigned char>(rgb)};
      std::fwrite(bytes, 1, 3, file);
    }
  }
  XDestroyImage(image);
  // Buffered bytes may reach the disk only at the close, so its result decides the status.
  return std::fclose(file) == 0 ? 0 : 2;
}

// Sets no focus itself: the message leaves it to the window's client to take the focus.
int Focus(Display* display, const char* id) {
  // Base 0 accepts the id in decimal or, with 0x, in hexadecimal.
  Window window = static_cast<Window>(std::strtoul(id, nullptr, 0));
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_TAKE_FOCUS", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "xpaint: cannot open display\n");
    return 2;
  }
  // Stays 2 when no command matches, so wrong usage and failed commands end alike.
  int status = 2;
  if (argc == 2 && std::strcmp(argv[1], "open") == 0) {
    status = 0;
  } else if (argc == 3 && std::strcmp(argv[1], "paint") == 0) {
    status = Paint(display, argv[2]);
  } else if (argc == 3 && std::strcmp(argv[1], "grab") == 0) {
    status = Grab(display, argv[2]);
  } else if (argc == 3 && std::strcmp(argv[1], "focus") == 0) {
    status = Focus(display, argv[2]);
  } else if (argc == 6 && std::strcmp(argv[1], "read") == 0) {
    status = Read(display, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                  std::atoi(argv[5]));
  } else {
    std::fprintf(stderr,
                 "usage: xpaint paint FILE.ppm | xpaint read X Y W H | xpaint grab FILE.ppm | "
                 "xpaint focus WINDOW | xpaint open\n");
  }
  XCloseDisplay(display);
  return status;
}
