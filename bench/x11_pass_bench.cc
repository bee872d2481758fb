// The cost of one pass of the Linux binding without its pause (cursor, copy, measure) on the X
// display named by DISPLAY, against the same pass with one server request per pixel read.
// Prints the median and the 90th percentile of each, in microseconds.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "desktop/desktop.h"
#include "meter/constants.h"
#include "meter/meter.h"

namespace rangemeter {
namespace {

struct Figures {
  double median;
  double p90;
};

Figures Summarise(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}

double Now() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Paints the screen with a pattern of every grey level, so that each spot differs.
void PaintScreen(Display* display, int width, int height) {
  Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      unsigned long grey = static_cast<unsigned long>((x / 8 * 7 + y / 8 * 13) % 256);
      XSetForeground(display, gc, grey << 16 | grey << 8 | grey);
      XFillRectangle(display, root, gc, x, y, 8, 8);
    }
  }
  XFreeGC(display, gc);
  XSync(display, False);
}

// Times passes of the binding; with `moving` the pointer jumps between two spots of different
// content before each pass, so that the window is drawn every pass.
Figures TimeBindingPasses(Display* control, Magnifier magnifier, bool moving, int passes) {
  std::vector<double> micros;
  Window root = DefaultRootWindow(control);
  volatile int sink = 0;
  for (int pass = 0; pass < passes; ++pass) {
    if (moving || pass == 0) {
      XWarpPointer(control, None, root, 0, 0, 0, 0, 300 + (pass % 2) * 20, 200);
      XSync(control, False);
    }
    double start = Now();
    POINT cursor = ReadCursor();
    int x0 = cursor.x - kSpotOffset;
    int y0 = cursor.y - kSpotOffset;
    sink = CopyAndMeasure(magnifier, x0, y0);
    micros.push_back(Now() - start);
  }
  (void)sink;
  return Summarise(micros);
}

// The same pass with each pixel read asked of the server, one request per pixel.
Figures TimeRequestPerPixelPasses(Display* control, Magnifier magnifier, int passes) {
  std::vector<double> micros;
  Window root = DefaultRootWindow(control);
  volatile int sink = 0;
  for (int pass = 0; pass < passes; ++pass) {
    double start = Now();
    POINT cursor = ReadCursor();
    int x0 = cursor.x - kSpotOffset;
    int y0 = cursor.y - kSpotOffset;
    sink = CopyAndMeasure(magnifier, x0, y0, [control, root](int x, int y) {
      XImage* image = XGetImage(control, root, x, y, 1, 1, AllPlanes, ZPixmap);
      if (image == nullptr) {
        return kInvalidColor;
      }
      unsigned long pixel = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      return static_cast<COLORREF>((pixel >> 16 & 0xFF) | (pixel & 0xFF00) | (pixel & 0xFF) << 16);
    });
    micros.push_back(Now() - start);
  }
  (void)sink;
  return Summarise(micros);
}

int RunBench() {
  Display* control = XOpenDisplay(nullptr);
  if (control == nullptr) {
    std::fprintf(stderr, "x11_pass_bench: cannot open the X display\n");
    return 1;
  }
  ScreenSize size = GetScreenSize();
  Magnifier magnifier = OpenMagnifier();
  if (magnifier.window == nullptr) {
    std::fprintf(stderr, "x11_pass_bench: the magnifier window could not be created\n");
    return 1;
  }
  PaintScreen(control, size.width, size.height);
  TimeBindingPasses(control, magnifier, true, 200);  // warm-up

  const int passes = 5000;
  const int slowPasses = 40;
  Figures still = TimeBindingPasses(control, magnifier, false, passes);
  Figures moving = TimeBindingPasses(control, magnifier, true, passes);
  Figures perPixel = TimeRequestPerPixelPasses(control, magnifier, slowPasses);
  std::printf("screen %dx%d, depth %d\n", size.width, size.height,
              DefaultDepth(control, DefaultScreen(control)));
  std::printf("pass, still screen (window not redrawn): median %8.1f us  p90 %8.1f us  (%d passes)\n",
              still.median, still.p90, passes);
  std::printf("pass, spot changes every pass (drawn):   median %8.1f us  p90 %8.1f us  (%d passes)\n",
              moving.median, moving.p90, passes);
  std::printf("pass, one server request per pixel:      median %8.1f us  p90 %8.1f us  (%d passes)\n",
              perPixel.median, perPixel.p90, slowPasses);
  std::printf("ratio per-pixel / captured: %.0fx (still), %.0fx (drawn)\n",
              perPixel.median / still.median, perPixel.median / moving.median);
  return 0;
}

}  // namespace
}  // namespace rangemeter

int main() { return rangemeter::RunBench(); }
