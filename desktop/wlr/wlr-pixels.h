// How the wlroots desktops' copies hold an output's pixels, as pure functions over plain values:
// where an output sits in the screen of physical pixels, which buffer pixel holds a pixel as
// shown on a turned output, a pixel's bytes as a color, and which of a copy's pages the spot
// reads. For wlr-capture.cc and its unit tests; only wayland's enums, no calls.
#ifndef RANGEMETER_DESKTOP_WLR_WLR_PIXELS_H_
#define RANGEMETER_DESKTOP_WLR_WLR_PIXELS_H_

#include <wayland-client-protocol.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "meter/range.h"

namespace rangemeter {

/// n / d rounded to the nearest, halves away from zero (as lround), for d > 0.
inline long long RoundedQuotient(long long n, long long d) {
  return n >= 0 ? (2 * n + d) / (2 * d) : -((2 * -n + d) / (2 * d));
}

/// The place in the screen of physical pixels of an output at (x, y) of the layout (logical
/// pixels): its layout position times its scale, the buffer's size over the logical size (on the
/// long sides, as a turned output's logical size is turned and its buffer not). The layout
/// position as it is while either size is unknown (0). Exact where the outputs that touch have
/// one scale.
inline POINT Place(int x, int y, int width, int height, int logicalWidth, int logicalHeight) {
  long long physical = std::max(width, height);
  long long logical = std::max(logicalWidth, logicalHeight);
  if (physical <= 0 || logical <= 0) {
    return {x, y};
  }
  return {static_cast<std::int32_t>(RoundedQuotient(x * physical, logical)),
          static_cast<std::int32_t>(RoundedQuotient(y * physical, logical))};
}

/// A buffer's width and height as the output is shown through that wl_output transform: swapped
/// where it is turned a quarter.
inline void ShownSize(uint32_t transform, int width, int height, int* shownWidth,
                      int* shownHeight) {
  bool sideways = (transform & WL_OUTPUT_TRANSFORM_90) != 0;
  *shownWidth = sideways ? height : width;
  *shownHeight = sideways ? width : height;
}

/// The buffer's pixel that holds the output's pixel (x, y) as shown, of that shown width and
/// height, by the transform that the compositor applied to the copy: at 90 the shown picture
/// turned a quarter counter-clockwise (its right column the buffer's top row), the flipped ones
/// mirrored left to right before they turn. Any other value is read as no transform.
// NOTE: sway's `output NAME transform 90` (clockwise) comes as 270.
inline void ToBuffer(uint32_t transform, int width, int height, int x, int y, int* bx, int* by) {
  switch (transform) {
    case WL_OUTPUT_TRANSFORM_90:
      *bx = y;
      *by = width - 1 - x;
      return;
    case WL_OUTPUT_TRANSFORM_180:
      *bx = width - 1 - x;
      *by = height - 1 - y;
      return;
    case WL_OUTPUT_TRANSFORM_270:
      *bx = height - 1 - y;
      *by = x;
      return;
    case WL_OUTPUT_TRANSFORM_FLIPPED:
      *bx = width - 1 - x;
      *by = y;
      return;
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
      *bx = y;
      *by = x;
      return;
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
      *bx = x;
      *by = height - 1 - y;
      return;
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
      *bx = height - 1 - y;
      *by = width - 1 - x;
      return;
    default:
      *bx = x;
      *by = y;
      return;
  }
}

/// The formats whose pixels are read: 32 bits, red, green and blue in either order.
inline bool Readable(uint32_t format) {
  return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 ||
         format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
}

/// The color of the 4 bytes of a pixel of a readable format. The formats name a little-endian
/// word from its top: XRGB8888's bytes are blue, green, red, unused. COLORREF's red is its low
/// byte, its top byte 0 whatever the alpha.
inline COLORREF ToColor(const unsigned char* bytes, uint32_t format) {
  if (format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888) {
    return static_cast<COLORREF>(bytes[0] | bytes[1] << 8 | bytes[2] << 16);
  }
  return static_cast<COLORREF>(bytes[2] | bytes[1] << 8 | bytes[0] << 16);
}

/// The buffer rows [*top, *bottom) that hold the output's pixels [left, right) x [top, bottom)
/// as shown (a non-empty rectangle inside the shown output), through the transform.
inline void BufferRows(uint32_t transform, int width, int height, int left, int top, int right,
                       int bottom, int* rowsTop, int* rowsBottom) {
  int bx;
  int first;
  int last;
  ToBuffer(transform, width, height, left, top, &bx, &first);
  ToBuffer(transform, width, height, right - 1, bottom - 1, &bx, &last);
  *rowsTop = std::min(first, last);
  *rowsBottom = std::max(first, last) + 1;
}

/// The bytes [*begin, *end) of the whole pages of a mapping of that many bytes that hold no byte
/// of the rows [top, bottom) of that stride, as two ranges: before the rows and after them.
inline void PagesBesideRows(int top, int bottom, int stride, size_t bytes, size_t page,
                            size_t* beforeEnd, size_t* afterBegin, size_t* afterEnd) {
  size_t first = static_cast<size_t>(top) * static_cast<size_t>(stride);
  size_t last = static_cast<size_t>(bottom) * static_cast<size_t>(stride);
  *beforeEnd = first / page * page;
  *afterEnd = (bytes + page - 1) / page * page;
  *afterBegin = std::min((last + page - 1) / page * page, *afterEnd);
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_WLR_WLR_PIXELS_H_
