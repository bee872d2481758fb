#include "desktop/x11-pixels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rangemeter {
namespace {

// The level of `bits` bits nearest to the share value/full of `to` levels, worked out in double
// (no share of an odd full scale lies half-way between two levels).
unsigned long Nearest(unsigned long value, unsigned long full, unsigned long to) {
  return static_cast<unsigned long>(std::floor(static_cast<double>(value) * to / full + 0.5));
}

TEST(ComponentField, FieldOfEachMask) {
  struct Case {
    unsigned long mask;
    int shift;
    int bits;
  };
  const Case cases[] = {
      {0xFF0000, 16, 8},
      {0xFF00, 8, 8},
      {0xFF, 0, 8},  // 24-bit TrueColor
      {0xF800, 11, 5},
      {0x7E0, 5, 6},
      {0x1F, 0, 5},  // 16-bit 565
      {0x7C00, 10, 5},
      {0x3FF00000, 20, 10},
      {0xFFC00, 10, 10},  // 555, 30-bit
      {0x3FF, 0, 10},
      {0xC0, 6, 2},
      {0x1, 0, 1},  // odd depths
      {0xFFFF00000000, 32, 16},
      {0x8000000000000000, 63, 1},
      {0, 0, 0},  // wide, top bit, none
  };
  for (const Case& c : cases) {
    ComponentField field = GetComponentField(c.mask);
    EXPECT_EQ(field.shift, c.shift) << std::hex << c.mask;
    EXPECT_EQ(field.bits, c.bits) << std::hex << c.mask;
  }
}

TEST(ComponentField, WideningRoundsEveryLevelToTheNearest) {
  for (int bits = 1; bits <= 16; ++bits) {
    unsigned long full = (1ul << bits) - 1;
    for (unsigned long value = 0; value <= full; ++value) {
      ASSERT_EQ(WidenComponent(value, bits), Nearest(value, full, 255))
          << value << " of " << bits << " bits";
    }
  }
  // A few by hand: five-bit 3 is 25, six-bit 42 is 170, one bit is black or white.
  EXPECT_EQ(WidenComponent(3, 5), 25u);
  EXPECT_EQ(WidenComponent(42, 6), 170u);
  EXPECT_EQ(WidenComponent(1, 1), 255u);
  EXPECT_EQ(WidenComponent(0x8000, 16), 128u);
}

TEST(ComponentField, NarrowingTakesTheNearestLevel) {
  for (int bits = 1; bits <= 16; ++bits) {
    unsigned long full = (1ul << bits) - 1;
    for (unsigned value = 0; value <= 255; ++value) {
      unsigned long level = NarrowComponent(value, bits);
      ASSERT_EQ(level, Nearest(value, 255, full)) << value << " to " << bits << " bits";
      // What is painted with that level reads back as the same level, and with 8 bits or more
      // as the very component.
      ASSERT_EQ(NarrowComponent(WidenComponent(level, bits), bits), level);
      if (bits >= 8) {
        ASSERT_EQ(WidenComponent(level, bits), value) << value << " through " << bits << " bits";
      }
    }
  }
  EXPECT_EQ(NarrowComponent(25, 5), 3u);
  EXPECT_EQ(NarrowComponent(128, 1), 1u);
  EXPECT_EQ(NarrowComponent(127, 1), 0u);
  EXPECT_EQ(NarrowComponent(255, 16), 0xFFFFu);
}

TEST(ComponentField, ComponentOfAPixelIsItsFieldsTopBitsWidened) {
  struct Case {
    unsigned long mask;
    unsigned long pixel;
    unsigned expected;
  };
  const Case cases[] = {
      {0xFF0000, 0x123456, 0x12},
      {0xFF00, 0x123456, 0x34},
      {0xFF, 0x123456, 0x56},
      {0x7E0, 42ul << 5 | 0xF81F, 170},  // 565 green only
      {0xF800, 0xFFFF, 255},
      {0x1F, 0xFFE3, 25},  // 565 blue 3
      {0x3FF, 0x200, 128},
      {0x3FF00000, 0x3FF00000, 255},  // 10 bits: top 8
      {0xFFFF00000000, 0x80FF00000000, 128},
      {0xC0, 0x80, 170},  // 16 and 2 bits
      {0, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetComponent(c.pixel, GetComponentField(c.mask)), c.expected)
        << std::hex << c.mask << " " << c.pixel;
  }
}

}  // namespace
}  // namespace rangemeter
