// The cast's frames read as the spot's colors: pure functions over a frame's rows, free of
// PipeWire's headers, so that the unit tests reach them.
#ifndef RANGEMETER_DESKTOP_CAST_CAST_FRAME_H_
#define RANGEMETER_DESKTOP_CAST_CAST_FRAME_H_

#include <stddef.h>

#include <algorithm>

#include "desktop/vocabulary.h"

namespace rangemeter {

/// The byte order of a frame's 4-byte pixels.
enum class FrameOrder {
  kBgr,  ///< BGRx or BGRA: blue first.
  kRgb,  ///< RGBx or RGBA: red first.
};

/// The rows of one monitor's frame that are at hand, and where the monitor is on the screen.
struct FrameView {
  const unsigned char* rows;  ///< The frame's row `top`; each row `stride` bytes after the last.
  size_t stride;
  int top;     ///< The frame's first row at hand.
  int bottom;  ///< One past its last row at hand.
  int x;       ///< The monitor's left edge on the screen.
  int y;       ///< Its top edge.
  int width;   ///< The frame's size in pixels.
  int height;
  FrameOrder order;
};

/// The color of the frame's pixel at `at`.
inline COLORREF GetFramePixel(FrameOrder order, const unsigned char* at) {
  if (order == FrameOrder::kRgb) {
    return static_cast<COLORREF>(at[0]) | static_cast<COLORREF>(at[1]) << 8 |
           static_cast<COLORREF>(at[2]) << 16;
  }
  return static_cast<COLORREF>(at[2]) | static_cast<COLORREF>(at[1]) << 8 |
         static_cast<COLORREF>(at[0]) << 16;
}

/// The part of the kSpotSide-square spot at (x0, y0) that lies on the monitor, within the rows
/// at hand, into pixels (row by row, the spot's top-left first); the rest left as it was.
inline void CaptureFromFrame(const FrameView& frame, int x0, int y0, COLORREF* pixels) {
  int left = std::max(x0, frame.x);
  int top = std::max({y0, frame.y, frame.y + frame.top});
  int right = std::min(x0 + kSpotSide, frame.x + frame.width);
  int bottom = std::min({y0 + kSpotSide, frame.y + frame.height, frame.y + frame.bottom});
  for (int y = top; y < bottom; ++y) {
    const unsigned char* in =
        frame.rows + static_cast<size_t>(y - frame.y - frame.top) * frame.stride;
    for (int x = left; x < right; ++x) {
      pixels[(y - y0) * kSpotSide + (x - x0)] =
          GetFramePixel(frame.order, in + static_cast<size_t>(x - frame.x) * 4);
    }
  }
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_CAST_FRAME_H_
