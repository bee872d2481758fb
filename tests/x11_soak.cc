// Soak of the Linux binding's per-pass work: the cursor read, the enlarged copy and the measure
// through the pixel reads, repeated without the pause on the X display named by DISPLAY. The
// pointer jumps every pass (spots on the screen, across its edges and over the magnifier window
// itself), the screen under the spots is repainted, the window is uncovered now and then and its
// frame extents change as a window manager would set them, so the capture, the drawing and the
// event paths all run. After a warm-up, the process's resident memory, its open descriptors and
// the X resources the server holds for the binding's connection must not grow.
//   x11_soak [SECONDS]   soaks for about SECONDS (120 unless given) after the warm-up, at the
//                        warm-up's pace, and never fewer passes than kFloorPasses
// Prints the figures and the number of passes chosen; exits 1 on growth.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "desktop/desktop.h"
#include "meter/constants.h"
#include "meter/meter.h"

namespace rangemeter {
namespace {

constexpr int kWarmUpPasses = 2000;
constexpr int kCheckEvery = 2000;
// Resident memory may move by a few pages as the allocator settles.
constexpr long kResidentSlackKb = 64;
// The fewest passes after the warm-up: over them, the smallest block the C library hands out
// (32 bytes) leaked once a pass grows twice the slack.
constexpr int kFloorPasses = 2 * kResidentSlackKb * 1024 / 32;

struct Usage {
  long residentKb;
  int descriptors;
  std::map<std::string, unsigned> resources;  // X resource type -> count held by the binding
  unsigned long pixmapBytes;
};

long ResidentKb() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long size = 0;
  long resident = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int Descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  if (dir == nullptr) {
    return -1;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

Usage Measure(Display* control, XID bindingResource) {
  Usage usage = {ResidentKb(), Descriptors(), {}, 0};
  int count = 0;
  XResType* types = nullptr;
  if (XResQueryClientResources(control, bindingResource, &count, &types) && types != nullptr) {
    for (int k = 0; k < count; ++k) {
      char* name = XGetAtomName(control, types[k].resource_type);
      usage.resources[name != nullptr ? name : "?"] = types[k].count;
      if (name != nullptr) {
        XFree(name);
      }
    }
    XFree(types);
  }
  XResQueryClientPixmapBytes(control, bindingResource, &usage.pixmapBytes);
  return usage;
}

unsigned TotalResources(const Usage& usage) {
  unsigned total = 0;
  for (const auto& type : usage.resources) {
    total += type.second;
  }
  return total;
}

void PrintUsage(const char* when, int pass, const Usage& usage) {
  std::printf("%-6s pass %5d: resident %6ld kB, %2d descriptors, %3u X resources (", when, pass,
              usage.residentKb, usage.descriptors, TotalResources(usage));
  const char* separator = "";
  for (const auto& type : usage.resources) {
    std::printf("%s%s %u", separator, type.first.c_str(), type.second);
    separator = ", ";
  }
  std::printf("), pixmap bytes %lu\n", usage.pixmapBytes);
}

// Grey blocks of many levels, so that spots in different places have different pictures.
void PaintScreen(Display* control, GC gc, int width, int height, int shift) {
  Window root = DefaultRootWindow(control);
  for (int y = 0; y < height; y += 16) {
    for (int x = 0; x < width; x += 16) {
      unsigned long grey = static_cast<unsigned long>((x / 16 * 7 + y / 16 * 13 + shift) % 256);
      XSetForeground(control, gc, grey << 16 | grey << 8 | grey);
      XFillRectangle(control, root, gc, x, y, 16, 16);
    }
  }
}

int RunSoak(double budgetSeconds) {
  Display* control = XOpenDisplay(nullptr);
  if (control == nullptr) {
    std::fprintf(stderr, "x11_soak: cannot open the X display\n");
    return 2;
  }
  int eventBase;
  int errorBase;
  if (!XResQueryExtension(control, &eventBase, &errorBase)) {
    std::fprintf(stderr, "x11_soak: the X server has no X-Resource extension\n");
    return 2;
  }
  ScreenSize size = GetScreenSize();
  Magnifier magnifier = OpenMagnifier();
  if (magnifier.window == nullptr) {
    std::fprintf(stderr, "x11_soak: the magnifier window could not be created\n");
    return 2;
  }
  XID bindingResource = *static_cast<Window*>(magnifier.window);
  Window root = DefaultRootWindow(control);
  GC gc = XCreateGC(control, root, 0, nullptr);
  PaintScreen(control, gc, size.width, size.height, 0);
  // A window that covers part of the magnifier now and then: uncovering it sends Expose.
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x808080;
  Window cover =
      XCreateWindow(control, root, kWindowX + 40, kWindowY + 40, 100, 100, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  Atom frameExtents = XInternAtom(control, "_NET_FRAME_EXTENTS", False);
  XSync(control, False);

  // Spots on the screen, across each edge and corner, and over the magnifier window.
  const POINT places[] = {
      {300, 200},
      {316, 200},
      {0, 0},
      {size.width - 1, size.height - 1},
      {size.width / 2, 10},
      {10, size.height / 2},
      {size.width - 5, 100},
      {150, kWindowY + 150},
      {700, 500},
      {701, 501},
  };
  const int placeCount = static_cast<int>(sizeof places / sizeof places[0]);

  Usage start = {};
  Usage worst = {};
  bool grew = false;
  long rangeSum = 0;
  auto began = std::chrono::steady_clock::now();
  int passes = kWarmUpPasses + kFloorPasses;  // until the warm-up's pace is known
  for (int pass = 1; pass <= passes; ++pass) {
    POINT place = places[pass % placeCount];
    XWarpPointer(control, None, root, 0, 0, 0, 0, place.x, place.y);
    if (pass % 50 == 0) {
      PaintScreen(control, gc, size.width, size.height, pass / 50);
    }
    if (pass % 100 == 0) {
      XMapRaised(control, cover);
    } else if (pass % 100 == 1) {
      XUnmapWindow(control, cover);
    } else if (pass % 100 == 50) {
      long extents[4] = {pass % 200 == 50 ? 1 : 0, 1, 2, 1};  // left, right, top, bottom
      XChangeProperty(control, bindingResource, frameExtents, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(extents), 4);
    }
    XSync(control, False);

    POINT cursor = ReadCursor();
    int x0 = cursor.x - kSpotOffset;
    int y0 = cursor.y - kSpotOffset;
    int range = CopyAndMeasure(magnifier, x0, y0);
    if (range < 0 || range > 255) {
      std::fprintf(stderr, "x11_soak: pass %d measured %d\n", pass, range);
      return 1;
    }
    rangeSum += range;

    if (pass == kWarmUpPasses / 2) {
      // Once before the start, so that the measuring and printing have their own memory.
      PrintUsage("warm", pass, Measure(control, bindingResource));
    } else if (pass == kWarmUpPasses) {
      start = Measure(control, bindingResource);
      worst = start;
      PrintUsage("start", pass, start);
      double warmUp =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      int soak = std::max(kFloorPasses, static_cast<int>(budgetSeconds * kWarmUpPasses / warmUp));
      soak = (soak + kCheckEvery - 1) / kCheckEvery * kCheckEvery;
      passes = kWarmUpPasses + soak;
      std::printf("warm-up: %d passes in %.1f s; soaking %d passes, about %.0f s\n", kWarmUpPasses,
                  warmUp, soak, soak * warmUp / kWarmUpPasses);
    } else if (pass > kWarmUpPasses && pass % kCheckEvery == 0) {
      Usage now = Measure(control, bindingResource);
      if (now.residentKb > worst.residentKb) {
        worst.residentKb = now.residentKb;
      }
      if (now.descriptors != start.descriptors || now.resources != start.resources ||
          now.pixmapBytes != start.pixmapBytes) {
        grew = true;
      }
      PrintUsage(pass == passes ? "end" : "", pass, now);
      if (pass == passes && now.residentKb > start.residentKb + kResidentSlackKb) {
        grew = true;
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "%d passes in %.1f s (%.0f us a pass, the pointer moved and synced each pass), "
      "mean range %.1f; highest resident after warm-up %ld kB\n",
      passes, seconds, seconds * 1e6 / passes, static_cast<double>(rangeSum) / passes,
      worst.residentKb);
  if (grew) {
    std::printf("GROWTH: resident memory by more than %ld kB, or descriptors or X resources\n",
                kResidentSlackKb);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace rangemeter

int main(int argc, char** argv) {
  double budgetSeconds = argc == 2 ? std::atof(argv[1]) : 120;
  if (argc > 2 || budgetSeconds <= 0) {
    std::fprintf(stderr, "usage: x11_soak [SECONDS]\n");
    return 2;
  }
  return rangemeter::RunSoak(budgetSeconds);
}
