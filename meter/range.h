// The brightness measure: the value of one pixel and the range over the spot.
#ifndef RANGEMETER_METER_RANGE_H_
#define RANGEMETER_METER_RANGE_H_

#include <algorithm>

#include "desktop/vocabulary.h"

namespace rangemeter {

/// The pixel's value: the largest of its red, green and blue components, 0..255.
inline int GetColorValue(COLORREF color) {
  int red = static_cast<int>(color & 0xFF);
  int green = static_cast<int>((color >> 8) & 0xFF);
  int blue = static_cast<int>((color >> 16) & 0xFF);
  return std::max(red, std::max(green, blue));
}

/// The largest minus the smallest value over the kSpotSide-square spot whose top-left corner is
/// (x0, y0), reading each pixel once through read(x, y), row by row from the top, left to right.
template <typename ReadFn>
int MeasureRegionRange(int x0, int y0, ReadFn read) {
  int smallest = 255;
  int largest = 0;
  for (int i = 0; i < kSpotSide; ++i) {
    for (int j = 0; j < kSpotSide; ++j) {
      int value = GetColorValue(read(x0 + j, y0 + i));
      // min and max, not branches, so that the compiler can vectorise the loop.
      smallest = std::min(smallest, value);
      largest = std::max(largest, value);
    }
  }
  return largest - smallest;
}

}  // namespace rangemeter

#endif  // RANGEMETER_METER_RANGE_H_
