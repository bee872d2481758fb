#include "desktop/wlr/wlr-pixels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rangemeter {
namespace {

// The shown picture of the transform cases: 3 wide, 2 tall, a letter a pixel.
const std::vector<std::string> kShown = {"abc", "def"};

TEST(WlrPixels, EachTransformFindsTheShownPixelInItsBuffer) {
  // The buffer the compositor copies for each transform, worked out by hand from wl_output's
  // words: the shown picture turned counter-clockwise, the flipped ones mirrored left to right
  // first.
  struct Case {
    uint32_t transform;
    std::vector<std::string> buffer;
  };
  const Case cases[] = {
      {WL_OUTPUT_TRANSFORM_NORMAL, {"abc", "def"}},
      {WL_OUTPUT_TRANSFORM_90, {"cf", "be", "ad"}},
      {WL_OUTPUT_TRANSFORM_180, {"fed", "cba"}},
      {WL_OUTPUT_TRANSFORM_270, {"da", "eb", "fc"}},
      {WL_OUTPUT_TRANSFORM_FLIPPED, {"cba", "fed"}},
      {WL_OUTPUT_TRANSFORM_FLIPPED_90, {"ad", "be", "cf"}},
      {WL_OUTPUT_TRANSFORM_FLIPPED_180, {"def", "abc"}},
      {WL_OUTPUT_TRANSFORM_FLIPPED_270, {"fc", "eb", "da"}},
      {8, {"abc", "def"}},  // no transform that wl_output names: read as none
  };
  for (const Case& c : cases) {
    int bufferWidth = static_cast<int>(c.buffer[0].size());
    int bufferHeight = static_cast<int>(c.buffer.size());
    int width;
    int height;
    ShownSize(c.transform, bufferWidth, bufferHeight, &width, &height);
    ASSERT_EQ(width, 3) << "transform " << c.transform;
    ASSERT_EQ(height, 2) << "transform " << c.transform;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        int bx;
        int by;
        ToBuffer(c.transform, width, height, x, y, &bx, &by);
        ASSERT_TRUE(bx >= 0 && bx < bufferWidth && by >= 0 && by < bufferHeight)
            << "transform " << c.transform << " at " << x << "," << y;
        EXPECT_EQ(c.buffer[by][bx], kShown[y][x])
            << "transform " << c.transform << " at " << x << "," << y;
      }
    }
  }
}

TEST(WlrPixels, TheRowsOfARectangleAreThoseItsPixelsAreIn) {
  // On a 7 x 5 output as shown, every rectangle's buffer rows are those of its pixels, one by one.
  const int width = 7;
  const int height = 5;
  for (uint32_t transform = 0; transform <= WL_OUTPUT_TRANSFORM_FLIPPED_270; ++transform) {
    for (int left = 0; left < width; ++left) {
      for (int right = left + 1; right <= width; ++right) {
        for (int top = 0; top < height; ++top) {
          for (int bottom = top + 1; bottom <= height; ++bottom) {
            int first = 1 << 20;
            int last = -1;
            for (int y = top; y < bottom; ++y) {
              for (int x = left; x < right; ++x) {
                int bx;
                int by;
                ToBuffer(transform, width, height, x, y, &bx, &by);
                first = std::min(first, by);
                last = std::max(last, by);
              }
            }
            int rowsTop;
            int rowsBottom;
            BufferRows(transform, width, height, left, top, right, bottom, &rowsTop, &rowsBottom);
            ASSERT_EQ(rowsTop, first)
                << transform << ": " << left << "," << top << " to " << right << "," << bottom;
            ASSERT_EQ(rowsBottom, last + 1)
                << transform << ": " << left << "," << top << " to " << right << "," << bottom;
          }
        }
      }
    }
  }
}

TEST(WlrPixels, AnOutputIsPlacedAtItsLayoutPositionTimesItsScale) {
  struct Case {
    int x;
    int y;
    int width;  // the buffer's
    int height;
    int logicalWidth;
    int logicalHeight;
    POINT place;
  };
  const Case cases[] = {
      {1280, 0, 1280, 1024, 1280, 1024, {1280, 0}},        // scale 1
      {640, 512, 1280, 1024, 640, 512, {1280, 1024}},      // scale 2
      {-640, -512, 1280, 1024, 640, 512, {-1280, -1024}},  // left of and above (0, 0)
      {853, 0, 1920, 1080, 1280, 720, {1280, 0}},          // 1.5: 1279.5 rounds up
      {-853, 0, 1920, 1080, 1280, 720, {-1280, 0}},        // and away from 0 below it
      {1, 3, 1600, 1200, 1280, 960, {1, 4}},               // 1.25: 1.25 down, 3.75 up
      {1280, 0, 1024, 1280, 512, 640, {2560, 0}},          // turned: the long sides at 2
      {1440, 0, 2560, 1440, 1920, 1080, {1920, 0}},        // 4/3
      {100000, 0, 3840, 2160, 1280, 720, {300000, 0}},     // 3, far out
      {300, 200, 1280, 1024, 0, 0, {300, 200}},            // logical size not known yet
      {300, 200, 0, 0, 640, 512, {300, 200}},              // buffer size not known yet
      {1000000, 1000000, 7680, 4320, 2560, 1440, {3000000, 3000000}},  // no overflow
  };
  for (const Case& c : cases) {
    POINT place = Place(c.x, c.y, c.width, c.height, c.logicalWidth, c.logicalHeight);
    EXPECT_EQ(place.x, c.place.x) << c.x << "," << c.y << " of " << c.width << "/"
                                  << c.logicalWidth;
    EXPECT_EQ(place.y, c.place.y) << c.x << "," << c.y << " of " << c.width << "/"
                                  << c.logicalWidth;
  }
}

TEST(WlrPixels, EachFormatsBytesAreReadInItsOrder) {
  // The pixel's 4 bytes as they lie in memory, and the color: red 0x11, green 0x22, blue 0x33.
  struct Case {
    uint32_t format;
    unsigned char bytes[4];
  };
  const Case cases[] = {
      {WL_SHM_FORMAT_XRGB8888, {0x33, 0x22, 0x11, 0x00}},
      {WL_SHM_FORMAT_ARGB8888, {0x33, 0x22, 0x11, 0xFF}},
      {WL_SHM_FORMAT_XBGR8888, {0x11, 0x22, 0x33, 0xFF}},  // its unused byte set
      {WL_SHM_FORMAT_ABGR8888, {0x11, 0x22, 0x33, 0x80}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Readable(c.format));
    COLORREF color = ToColor(c.bytes, c.format);
    EXPECT_EQ(color, 0x332211u) << std::hex << c.format;
    // The alpha never reaches the color: an opaque white is 255, not read as "no pixel".
    EXPECT_EQ(GetColorValue(color), 0x33);
  }
  const unsigned char white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_NE(ToColor(white, WL_SHM_FORMAT_ARGB8888), kInvalidColor);
  for (uint32_t format : {WL_SHM_FORMAT_RGB565, WL_SHM_FORMAT_RGBX8888, WL_SHM_FORMAT_BGRA8888,
                          WL_SHM_FORMAT_XRGB2101010}) {
    EXPECT_FALSE(Readable(format)) << std::hex << format;
  }
}

TEST(WlrPixels, OnlyThePagesOfTheRowsReadAreKept) {
  // A 1280-pixel-wide output's stride is 5120 bytes: rows share pages of 4096.
  const int stride = 5120;
  const size_t bytes = 1024 * 5120;
  const size_t page = 4096;
  struct Case {
    int top;
    int bottom;
    size_t beforeEnd;
    size_t afterBegin;
  };
  const Case cases[] = {
      {0, 64, 0, 327680},              // 64 rows from the top: pages 0 to 79
      {1, 65, 4096, 335872},           // row 1 begins in page 1, row 64 ends in page 81
      {3, 4, 12288, 20480},            // one row across a page boundary: both pages kept
      {960, 1024, 4915200, 5242880},   // to the bottom: nothing after
      {0, 0, 0, 0},                    // no rows: every page goes
      {1023, 1024, 5234688, 5242880},  // the last row alone
  };
  for (const Case& c : cases) {
    size_t beforeEnd;
    size_t afterBegin;
    size_t afterEnd;
    PagesBesideRows(c.top, c.bottom, stride, bytes, page, &beforeEnd, &afterBegin, &afterEnd);
    EXPECT_EQ(beforeEnd, c.beforeEnd) << c.top << " to " << c.bottom;
    EXPECT_EQ(afterBegin, c.afterBegin) << c.top << " to " << c.bottom;
    EXPECT_EQ(afterEnd, bytes);
    // Never a page that holds a byte of the rows.
    if (c.bottom > c.top) {
      EXPECT_LE(beforeEnd, static_cast<size_t>(c.top) * stride);
      EXPECT_GE(afterBegin, static_cast<size_t>(c.bottom) * stride);
    }
  }
  // A mapping whose end is inside a page: the page is let go as a whole.
  size_t beforeEnd;
  size_t afterBegin;
  size_t afterEnd;
  PagesBesideRows(0, 1, 100, 1000, page, &beforeEnd, &afterBegin, &afterEnd);
  EXPECT_EQ(afterBegin, page);
  EXPECT_EQ(afterEnd, page);
}

}  // namespace
}  // namespace rangemeter
