// A scripted desktop for the tests: it plays keys, cursor positions and screen contents to the
// loop and records every platform call with its arguments, in order. It has no real effects.
#ifndef RANGEMETER_DESKTOP_DESKTOP_FAKE_H_
#define RANGEMETER_DESKTOP_DESKTOP_FAKE_H_

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "desktop/vocabulary.h"

namespace rangemeter {

struct FakeDesktop {
  int screenWidth = 0;
  int screenHeight = 0;
  std::vector<COLORREF> screen;  ///< Row-major pixels; reads outside the screen give kInvalidColor.
  POINT cursor = {0, 0};         ///< What the cursor read gives.
  std::deque<int> keys;          ///< Key codes waiting at the console, oldest first.
  bool redrawDue = false;        ///< What the next redraw poll gives; it clears it.
  bool windowFails = false;      ///< Makes opening the magnifier fail.
  bool outputFails = false;      ///< Makes writing out standard output at the end fail.
  /// Called at every pause with the number of the pass it ends (from 0): the place to change the
  /// screen, the cursor or the keys before the next pass.
  std::function<void(int pass)> betweenPasses;
  int passLimit = 50;  ///< A run still going after this many passes is given a q.

  std::vector<std::string> calls;  ///< Every call, e.g. "CopyEnlarged 668 468" or "Pause 500".
  std::string out;                 ///< Everything printed on standard output.
  std::string err;                 ///< Everything printed on standard error.
  int passes = 0;                  ///< Pauses made so far.
  bool passLimitHit = false;       ///< The run had to be ended by the pass limit.
};

/// The one fake desktop that the platform operations act on.
FakeDesktop& Fake();
/// Starts a new script: a screen of that size filled with one color, everything else cleared.
void ResetFake(int width, int height, COLORREF fill);
/// Sets one pixel of the fake screen.
void SetFakePixel(int x, int y, COLORREF color);
/// Fills the kSpotSide-square spot whose top-left corner is (x0, y0) with one color.
void FillFakeSpot(int x0, int y0, COLORREF color);

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_DESKTOP_FAKE_H_
