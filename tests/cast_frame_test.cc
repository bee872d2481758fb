/*
 * Checks how a cast frame's bytes become colours and which part of the spot a frame fills. The
 * capture test builds a frame whose colours encode each pixel's own place, copies the spot from
 * it, and works out separately for every spot pixel whether the frame could supply it.
 */
#include "desktop/cast/cast-frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace rangemeter {
namespace {

TEST(GetFramePixel, EachByteOrder) {
  // A COLORREF keeps red in its lowest byte, so 0x11 read as blue lands on top, giving 0x112233.
  const unsigned char pixel[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(GetFramePixel(FrameOrder::kBgr, pixel), 0x112233u) << "blue first, the fourth unread";
  EXPECT_EQ(GetFramePixel(FrameOrder::kRgb, pixel), 0x332211u) << "red first";
}

// A monitor's frame of width x height whose pixel (x, y) has red x, green y and blue 7, in BGRx,
// each row padded to stride bytes with 0xEE.
std::vector<unsigned char> Frame(int width, int height, size_t stride) {
  // The 0xEE also stays in each pixel's fourth byte, so taking that or the padding for a colour
  // would show. Width and height must not exceed 256, or the encoded places would repeat.
  std::vector<unsigned char> rows(stride * static_cast<size_t>(height), 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* at = &rows[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
      at[0] = 7;
      at[1] = static_cast<unsigned char>(y);
      at[2] = static_cast<unsigned char>(x);
    }
  }
  return rows;
}

COLORREF Expected(int x, int y) {
  return static_cast<COLORREF>(x) | static_cast<COLORREF>(y) << 8 | 7u << 16;
}

TEST(CaptureFromFrame, TheSpotsPartOnTheMonitorAndNothingElse) {
  struct Case {
    const char* what;
    int monitorX, monitorY;  // the monitor's place on the screen
    int x0, y0;              // the spot's top-left corner
    int top, bottom;         // the frame's rows at hand
  };
  constexpr int kWidth = 200;
  constexpr int kHeight = 150;
  // With x0 = 1250 and the monitor at 1280, spot columns 0 to 29 stay unfilled and column 30 is
  // frame column 0. With rows 40 to 49 at hand and y0 = 30, only spot rows 10 to 19 are filled.
  const Case cases[] = {
      {"inside", 0, 0, 20, 30, 0, kHeight},
      {"over the left and top edges", 0, 0, -10, -20, 0, kHeight},
      {"over the right and bottom edges", 0, 0, kWidth - 5, kHeight - 3, 0, kHeight},
      {"on a monitor placed right of another", 1280, 0, 1280 + 100, 40, 0, kHeight},
      {"across the seam left of that monitor", 1280, 0, 1280 - 30, 40, 0, kHeight},
      {"on a monitor placed below another", 0, 1024, 10, 1024 - 8, 0, kHeight},
      {"only its own rows mapped", 0, 0, 20, 30, 30, 30 + kSpotSide},
      {"fewer rows at hand than the spot spans", 0, 0, 20, 30, 40, 50},
      {"off the monitor", 1280, 0, 100, 40, 0, kHeight},
  };
  constexpr size_t kStride = kWidth * 4 + 12;
  std::vector<unsigned char> rows = Frame(kWidth, kHeight, kStride);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer addresses row top, not row 0, as when only part of a frame is mapped; bottom is
    // one past the last row.
    FrameView view = {rows.data() + static_cast<size_t>(c.top) * kStride,
                      kStride,
                      c.top,
                      c.bottom,
                      c.monitorX,
                      c.monitorY,
                      kWidth,
                      kHeight,
                      FrameOrder::kBgr};
    // Filled beforehand, so that a pixel the frame cannot supply must still hold kInvalidColor
    // after the copy.
    std::vector<COLORREF> pixels(kSpotSide * kSpotSide, kInvalidColor);
    CaptureFromFrame(view, c.x0, c.y0, pixels.data());
    for (int i = 0; i < kSpotSide; ++i) {
      for (int j = 0; j < kSpotSide; ++j) {
        int x = c.x0 + j - c.monitorX;  // in the frame
        int y = c.y0 + i - c.monitorY;
        bool here = x >= 0 && x < kWidth && y >= c.top && y < c.bottom;
        ASSERT_EQ(pixels[i * kSpotSide + j], here ? Expected(x, y) : kInvalidColor)
            << "spot pixel (" << j << ", " << i << ")";
      }
    }
  }
}

}  // namespace
}  // namespace rangemeter
