// The cost of one pass of the Linux binding without its pause (cursor, copy, measure) on the X
// display named by DISPLAY, beside its floor: the least an X11 client can do for the same pass,
// written here. Binding and floor are timed in turn, pass by pass, in this one process, after
// the same pointer move.
//   still floor: XQueryPointer + XShmGetImage of the 64 x 64 spot + the range over that image
//   drawn floor: the same + XShmPutImage of a prepared 320 x 320 image
// The still passes keep the pointer where it is (the window is not redrawn); the drawn passes
// move it between two spots of different content before each pass, and end once the server has
// drawn (XSync), so that each pays for its own drawing on the server, not for the other's. Prints
// the median and the 90th percentile of each, in microseconds, then one line of the two ratios of
// the medians.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <vector>

#include "bench/pass-timing.h"
#include "desktop/desktop.h"
#include "desktop/x11-binding.h"
#include "meter/constants.h"
#include "meter/meter.h"

namespace rangemeter {
namespace {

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

// The floor's own connection, window and shared images.
struct Floor {
  Display* display;
  Window root;
  Window window;
  GC gc;
  XShmSegmentInfo spotSegment;
  XShmSegmentInfo pictureSegment;
  XImage* spot;
  XImage* picture;  // prepared once: the floor draws it as it is
};

XImage* SharedImage(Display* display, XShmSegmentInfo* segment, int side) {
  int screen = DefaultScreen(display);
  XImage* image = XShmCreateImage(
      display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
      ZPixmap, nullptr, segment, static_cast<unsigned>(side), static_cast<unsigned>(side));
  segment->shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * side, IPC_CREAT | 0600);
  segment->shmaddr = image->data = static_cast<char*>(shmat(segment->shmid, nullptr, 0));
  segment->readOnly = False;
  XShmAttach(display, segment);
  XSync(display, False);
  shmctl(segment->shmid, IPC_RMID, nullptr);
  return image;
}

bool OpenFloor(Floor* floor) {
  floor->display = XOpenDisplay(nullptr);
  if (floor->display == nullptr || !XShmQueryExtension(floor->display)) {
    return false;
  }
  Display* display = floor->display;
  floor->root = DefaultRootWindow(display);
  floor->window =
      XCreateSimpleWindow(display, floor->root, 400, 400, kEnlargedSide, kEnlargedSide, 0, 0, 0);
  XMapWindow(display, floor->window);
  floor->gc = XCreateGC(display, floor->window, 0, nullptr);
  floor->spot = SharedImage(display, &floor->spotSegment, kSpotSide);
  floor->picture = SharedImage(display, &floor->pictureSegment, kEnlargedSide);
  for (int k = 0; k < floor->picture->bytes_per_line * kEnlargedSide; ++k) {
    floor->picture->data[k] = static_cast<char>(k * 7);
  }
  XSync(display, False);
  return true;
}

// The floor's pass: the pointer, the spot (kept on the screen), its range in memory, and with
// drawn the prepared picture put into the window.
int FloorPass(Floor* floor, int width, int height, bool drawn) {
  Window root;
  Window child;
  int x = 0;
  int y = 0;
  int windowX;
  int windowY;
  unsigned buttons;
  XQueryPointer(floor->display, floor->root, &root, &child, &x, &y, &windowX, &windowY, &buttons);
  int x0 = std::min(std::max(x - kSpotOffset, 0), width - kSpotSide);
  int y0 = std::min(std::max(y - kSpotOffset, 0), height - kSpotSide);
  XShmGetImage(floor->display, floor->root, floor->spot, x0, y0, AllPlanes);
  int range = MeasureRegionRange(0, 0, [floor](int column, int row) {
    const char* line = floor->spot->data + row * floor->spot->bytes_per_line;
    COLORREF pixel = reinterpret_cast<const COLORREF*>(line)[column];
    return (pixel >> 16 & 0xFF) | (pixel & 0xFF00) | (pixel & 0xFF) << 16;
  });
  if (drawn) {
    XShmPutImage(floor->display, floor->window, floor->gc, floor->picture, 0, 0, 0, 0,
                 kEnlargedSide, kEnlargedSide, False);
    XSync(floor->display, False);
  }
  return range;
}

struct Run {
  Figures binding;
  Figures floor;
};

// Passes of the binding and of the floor in turn, after the same pointer move; with drawn the
// pointer jumps between two spots of different content before each, so that both draw.
Run TimePasses(Display* control, Magnifier magnifier, Floor* floor, ScreenSize size, bool drawn,
               int passes) {
  std::vector<double> binding;
  std::vector<double> least;
  Window root = DefaultRootWindow(control);
  volatile int sink = 0;
  for (int pass = 0; pass < passes; ++pass) {
    if (drawn || pass == 0) {
      XWarpPointer(control, None, root, 0, 0, 0, 0, 300 + (pass % 2) * 20, 200);
      XSync(control, False);
    }
    double start = Now();
    POINT cursor = ReadCursor();
    sink = CopyAndMeasure(magnifier, cursor.x - kSpotOffset, cursor.y - kSpotOffset);
    if (drawn) {
      XSync(x11.display, False);  // the binding's own connection
    }
    double middle = Now();
    sink = FloorPass(floor, size.width, size.height, drawn);
    double end = Now();
    binding.push_back(middle - start);
    least.push_back(end - middle);
  }
  (void)sink;
  return {Summarise(binding), Summarise(least)};
}

void PrintRun(const char* what, const Run& run, int passes) {
  std::printf(
      "%s, binding: median %7.1f us  p90 %7.1f us; floor: median %7.1f us  p90 %7.1f us"
      "  (%d passes)\n",
      what, run.binding.median, run.binding.p90, run.floor.median, run.floor.p90, passes);
}

int RunBench() {
  Display* control = XOpenDisplay(nullptr);
  Floor floor = {};
  if (control == nullptr || !OpenFloor(&floor)) {
    std::fprintf(stderr, "x11_pass_bench: cannot open the X display with shared memory\n");
    return 1;
  }
  ScreenSize size = GetScreenSize();
  Magnifier magnifier = OpenMagnifier();
  if (magnifier.window == nullptr) {
    std::fprintf(stderr, "x11_pass_bench: the magnifier window could not be created\n");
    return 1;
  }
  PaintScreen(control, size.width, size.height);
  TimePasses(control, magnifier, &floor, size, true, 200);  // warm-up

  const int passes = 5000;
  Run still = TimePasses(control, magnifier, &floor, size, false, passes);
  Run drawn = TimePasses(control, magnifier, &floor, size, true, passes);
  std::printf("screen %dx%d, depth %d\n", size.width, size.height,
              DefaultDepth(control, DefaultScreen(control)));
  PrintRun("still pass (window not redrawn)", still, passes);
  PrintRun("drawn pass (spot changes)      ", drawn, passes);
  std::printf("still pass %.2fx of its floor, drawn pass %.2fx of its floor\n",
              still.binding.median / still.floor.median, drawn.binding.median / drawn.floor.median);
  return 0;
}

}  // namespace
}  // namespace rangemeter

int main() { return rangemeter::RunBench(); }
