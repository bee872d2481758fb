#include "meter/meter.h"

#include "desktop/desktop.h"
#include "meter/constants.h"
#include "meter/range.h"

namespace rangemeter {

int CopyAndMeasure(Magnifier magnifier, int x0, int y0) {
  return CopyAndMeasure(magnifier, x0, y0,
                        [&magnifier](int x, int y) { return ReadPixel(magnifier.screen, x, y); });
}

int RunMeter() {
  ScreenSize size = GetScreenSize();
  Print("wx:%d,wy:%d\n", size.width, size.height);
  Magnifier magnifier = OpenMagnifier();
  if (magnifier.window == nullptr) {
    // Nothing was measured: ending with status 0 would report a failure as success.
    PrintError("rangemeter: the magnifier window could not be created");
    return 1;
  }
  int lastRange = -1;  // no range can be -1, so the first one is always printed
  bool followCursor = true;
  bool cursorRead = false;
  POINT samplePoint = {0, 0};
  Print("\n\nq: quit\n");

  for (;;) {
    if (PollKey()) {
      int key = ReadKey();
      if (key == kQuitKey) {
        break;
      }
      if (key == kFreezeKey) {
        followCursor = !followCursor;
      }
    }
    // A spot frozen before the cursor was ever read stays where the cursor is at the first pass.
    if (followCursor || !cursorRead) {
      samplePoint = ReadCursor();
      cursorRead = true;
    }
    int x0 = samplePoint.x - kSpotOffset;
    int y0 = samplePoint.y - kSpotOffset;
    int range = CopyAndMeasure(magnifier, x0, y0);
    if (range != lastRange) {
      Print("%4d\r", range);
    }
    lastRange = range;
    Pause(kPassPauseMs);
  }
  // Readings that could not be written are a failure, not a success.
  return FinishOutput() ? 0 : 1;
}

}  // namespace rangemeter
