// The cost of one pass on the Wayland path without its pause and without drawing: the pointer
// and the spot taken from the newest frames of the ScreenCast portal's streams, and the spot
// measured. Run in a GNOME Wayland session whose portal shares the screen without asking (as
// bench/wayland_figures.py sets it up). Prints the median and the 90th percentile, in
// microseconds.
#include <cstdio>

#include "bench/pass-timing.h"
#include "desktop/cast/cast-portal.h"
#include "desktop/cast/cast-stream.h"
#include "desktop/desktop.h"
#include "desktop/x11-binding.h"
#include "meter/range.h"

namespace rangemeter {
namespace {

COLORREF pixels[kSpotSide * kSpotSide];

bool NeverQuit() { return false; }

int Bench(int passes) {
  CastGrant grant = {};
  StartCastSession(&grant, NeverQuit);
  OpenCastStreams(&grant);
  WaitForCastFrames(kFirstFrameWaitMs);
  Figures figures = TimePasses(passes, [](int) {
    POINT at = ReadCastPointer();
    int x0 = at.x - kSpotOffset;
    int y0 = at.y - kSpotOffset;
    CaptureCastSpot(x0, y0, pixels);
    return MeasureRegionRange(
        x0, y0, [x0, y0](int x, int y) { return pixels[(y - y0) * kSpotSide + (x - x0)]; });
  });
  std::printf(
      "pass on the Wayland path (pointer, spot from the newest frame, measure): median %.1f us, "
      "90th percentile %.1f us over %d passes\n",
      figures.median, figures.p90, passes);
  CloseCastStreams();
  CloseCastSession();
  return 0;
}

}  // namespace
}  // namespace rangemeter

int main() { return rangemeter::Bench(20000); }
