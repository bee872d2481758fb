/*
 * Checks how a colour is reduced to one value, its largest component, and how a square of pixels
 * is reduced to the spread between its largest and smallest values. The range tests build a Spot
 * in memory and pass it as the pixel reader, so no screen is needed. A last test swaps in a reader
 * that records coordinates, which pins the order of the reads.
 */
#include "meter/range.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace rangemeter {
namespace {

struct ColorCase {
  const char* name;
  // Laid out as 0x00BBGGRR, so red is the low byte: 0x102030 has red 0x30, green 0x20 and blue
  // 0x10.
  COLORREF color;
  int value;
};

TEST(GetColorValue, TakesTheLargestComponent) {
  const ColorCase cases[] = {
      {"black", 0x000000, 0},
      {"white", 0xFFFFFF, 255},
      {"pure red", 0x0000FF, 255},
      {"pure green", 0x00FF00, 255},
      {"pure blue", 0xFF0000, 255},
      {"red largest", 0x102030 + 0x00, 0x30},
      {"green largest", 0x107F20, 0x7F},
      {"blue largest", 0xC80A0B, 0xC8},
      {"bits 24-31 only", 0xFF000000, 0},
      {"bits 24-31 ignored beside grey", 0xAB808080, 128},
      {"failed read", kInvalidColor, 255},
  };
  for (const ColorCase& c : cases) {
    EXPECT_EQ(GetColorValue(c.color), c.value) << c.name;
  }
}

// A spot of pixels given row by row, read at any (x0, y0).
struct Spot {
  int x0;
  int y0;
  std::vector<COLORREF> pixels;  // kSpotSide * kSpotSide

  COLORREF operator()(int x, int y) const {
    // The vector starts at the spot's own corner, so the origin is taken off first: with x0 = -7
    // and y0 = 1000, pixel (-2, 1009) is row 9, column 5. Coordinates must lie within the spot, as
    // the index is not checked.
    return pixels[static_cast<size_t>((y - y0) * kSpotSide + (x - x0))];
  }
};

Spot UniformSpot(COLORREF color) {
  return {-7, 1000, std::vector<COLORREF>(kSpotSide * kSpotSide, color)};
}

// Takes the spot by value and changes that copy, so calls can be nested to set several pixels.
Spot WithPixel(Spot spot, int column, int row, COLORREF color) {
  spot.pixels[static_cast<size_t>(row * kSpotSide + column)] = color;
  return spot;
}

Spot Primaries() {
  Spot spot = UniformSpot(0x0000FF);
  for (size_t k = 0; k < spot.pixels.size(); ++k) {
    const COLORREF primaries[] = {0x0000FF, 0x00FF00, 0xFF0000};
    // Every pixel has the value 255 though the colours differ, so the expected range is 0; a range
    // taken per channel would give 255.
    spot.pixels[k] = primaries[k % 3];
  }
  return spot;
}

TEST(MeasureRegionRange, LargestMinusSmallestValue) {
  const std::pair<const char*, std::pair<Spot, int>> cases[] = {
      {"uniform black", {UniformSpot(0x000000), 0}},
      {"uniform mid-grey", {UniformSpot(0x808080), 0}},
      {"uniform white", {UniformSpot(0xFFFFFF), 0}},
      {"black with one full red", {WithPixel(UniformSpot(0), 63, 63, 0x0000FF), 255}},
      {"black with one full green", {WithPixel(UniformSpot(0), 0, 0, 0x00FF00), 255}},
      {"black with one full blue", {WithPixel(UniformSpot(0), 31, 40, 0xFF0000), 255}},
      {"primaries only", {Primaries(), 0}},
      {"grey 128 with one of 200", {WithPixel(UniformSpot(0x808080), 5, 9, 0x00C800), 72}},
      {"grey 128 with one of 20", {WithPixel(UniformSpot(0x808080), 63, 0, 0x141414), 108}},
      {"white with one black", {WithPixel(UniformSpot(0xFFFFFF), 0, 63, 0), 255}},
      {"only bits 24-31 differ", {WithPixel(UniformSpot(0x404040), 9, 9, 0xFF404040), 0}},
      {"black with unreadable pixels",
       {WithPixel(WithPixel(UniformSpot(0), 1, 2, kInvalidColor), 60, 61, kInvalidColor), 255}},
      {"all unreadable", {UniformSpot(kInvalidColor), 0}},
  };
  for (const auto& c : cases) {
    const Spot& spot = c.second.first;
    // For grey 128 with one pixel of 200 this expects 200 - 128 = 72.
    EXPECT_EQ(MeasureRegionRange(spot.x0, spot.y0, spot), c.second.second) << c.first;
  }
}

TEST(MeasureRegionRange, ReadsEveryPixelOnceRowByRow) {
  std::vector<std::pair<int, int>> reads;
  MeasureRegionRange(100, -20, [&reads](int x, int y) {
    reads.emplace_back(x, y);
    return COLORREF{0};
  });
  // Must hold before the loop, which alone would pass on an empty or shortened list.
  ASSERT_EQ(reads.size(), 4096u);
  for (size_t k = 0; k < reads.size(); ++k) {
    int row = static_cast<int>(k) / kSpotSide;
    int column = static_cast<int>(k) % kSpotSide;
    // Read 65, for example, is row 1, column 1, so (101, -19).
    ASSERT_EQ(reads[k], std::make_pair(100 + column, -20 + row)) << "read " << k;
  }
}

}  // namespace
}  // namespace rangemeter
