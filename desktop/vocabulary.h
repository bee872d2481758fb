// What the loop and every binding speak alike: a pixel's packed color, a screen point, the spot
// and the magnifier window's fixed sizes, and the key that ends the program. The loop includes
// the seam (desktop.h), the seam this; nothing in desktop/ includes meter/.
#ifndef RANGEMETER_DESKTOP_VOCABULARY_H_
#define RANGEMETER_DESKTOP_VOCABULARY_H_

#include <cstdint>

namespace rangemeter {

/// Packed color of one pixel: red in bits 0-7, green in 8-15, blue in 16-23; bits 24-31 carry no
/// color.
typedef std::uint32_t COLORREF;

/// A point in screen pixels, origin at the primary display's top-left corner, y growing downwards.
struct POINT {
  std::int32_t x;
  std::int32_t y;
};

/// What a failed pixel read gives: all bits set, so it counts as value 255.
constexpr COLORREF kInvalidColor = 0xFFFFFFFFu;

/// Side of the measured square spot, in screen pixels.
constexpr int kSpotSide = 64;
/// Distance from the cursor to the spot's top-left corner, on both axes.
constexpr int kSpotOffset = 32;
/// How many times the magnifier window enlarges the spot, on both axes.
constexpr int kMagnification = 5;
/// Side of the spot's enlarged picture in the magnifier window.
constexpr int kEnlargedSide = kSpotSide * kMagnification;
/// Screen column of the magnifier window's outer left edge.
constexpr int kWindowX = 0;
/// Screen row of the magnifier window's outer top edge.
constexpr int kWindowY = 400;
/// Outer width of the magnifier window, frame included.
constexpr int kWindowWidth = 320;
/// Outer height of the magnifier window, frame and caption included.
constexpr int kWindowHeight = 320;
/// Title of the magnifier window.
constexpr char kWindowTitle[] = "Hello, there!";
/// Console key code that ends the program: lower-case q. The bindings look for it too, where
/// the program waits (a desktop's dialog) outside the loop.
constexpr int kQuitKey = 113;

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_VOCABULARY_H_
