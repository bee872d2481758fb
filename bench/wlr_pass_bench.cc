// The cost of one pass on the wlroots desktops' path without its pause and without drawing: the
// pointer from the cursor sessions, the spot read from the outputs' newest copies (a copy asked
// for anew), and the spot measured; the spot moved by a pixel each pass, so that no pass reads
// the last one's. Run in a sway or labwc session (as bench/wlr_figures.py sets it up). Prints
// the median and the 90th percentile, in microseconds.
#include <cstdio>

#include "bench/pass-timing.h"
#include "desktop/desktop.h"
#include "desktop/wlr/wlr-module.h"
#include "desktop/x11-binding.h"
#include "meter/constants.h"
#include "meter/range.h"

namespace rangemeter {
namespace {

COLORREF pixels[kSpotSide * kSpotSide];

void PrintLine(const char* line) { std::fprintf(stderr, "%s\n", line); }

const WlrHost host = {PrintLine};

int Bench(int passes) {
  const WlrModule* copy = GetWlrModule(&host);
  if (!copy->open() || !copy->waitForScreen(kFirstFrameWaitMs)) {
    std::fprintf(stderr, "wlr_pass_bench: no copy of the outputs here\n");
    return 1;
  }
  Figures figures = TimePasses(passes, [copy](int pass) {
    POINT at = copy->readPointer();
    int x0 = at.x - kSpotOffset + pass % kSpotSide;
    int y0 = at.y - kSpotOffset;
    copy->captureSpot(x0, y0, pixels);
    return MeasureRegionRange(
        x0, y0, [x0, y0](int x, int y) { return pixels[(y - y0) * kSpotSide + (x - x0)]; });
  });
  std::printf(
      "pass on the wlroots path (pointer, spot from the newest copies, measure): median %.1f us, "
      "90th percentile %.1f us over %d passes\n",
      figures.median, figures.p90, passes);
  copy->close();
  return 0;
}

}  // namespace
}  // namespace rangemeter

int main() { return rangemeter::Bench(20000); }
