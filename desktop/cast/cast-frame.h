// The cast's frames read as the spot's colors, and a stream's buffers judged for frames that
// starve: pure functions over a frame's rows and a buffer's few facts, the clock passed in, free of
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

/// Time after which a stream whose buffers have brought the pointer alone counts as starved, in
/// ms: two passes. NOTE: mutter 48 and 50 with two monitors skip every full frame of a monitor's
/// stream with the cursor as metadata as "too early": a cursor-only frame, recorded at each stage
/// update (the pointer still and any window repainted, as the magnifier is at each pass), comes
/// first within the maximum framerate's interval. A stream's first full frame may still come, as
/// after the desktop's dialog closes.
constexpr int kCastStarvedMs = 1000;
/// Cursor-only buffers with the pointer where it was that a starved stream brings within
/// kCastStarvedMs at the least, one a pass: a fed mutter sends one only as the pointer moves or its
/// sprite changes, and a frame with pixels as the screen does.
constexpr int kCastStarvedStillBuffers = 2;

/// What a stream's buffers have said of its frames, since the stream started.
struct StarveWatch {
  long long firstBufferAt;  ///< When its first buffer came, in ms; -1 before.
  bool cursorOnlySeen;      ///< A buffer with cursor metadata and no pixels has come.
  bool pixelsSeen;          ///< A frame with pixels has come.
  long long stillSince;     ///< The first cursor-only buffer with the pointer where the one before
                            ///< had it, since the newest frame with pixels; -1: none.
  int stillBuffers;         ///< Such buffers since then.
  bool cursorKnown;         ///< A buffer with cursor metadata has come.
  bool cursorValid;         ///< The newest cursor metadata was valid (the pointer on the monitor).
  POINT cursor;             ///< Its position on the monitor.
};

/// A watch before the stream's first buffer.
constexpr StarveWatch kNewStarveWatch = {-1, false, false, -1, 0, false, false, {0, 0}};

/// Notes a buffer that came at now: with pixels or not, with cursor metadata or not (valid, at).
inline void NoteStreamBuffer(StarveWatch* watch, long long now, bool pixels, bool cursor,
                             bool valid, POINT at) {
  if (watch->firstBufferAt < 0) {
    watch->firstBufferAt = now;
  }
  // Metadata marked invalid (the pointer on another monitor) says nothing of its moves.
  bool still = cursor && valid && watch->cursorKnown && watch->cursorValid &&
               at.x == watch->cursor.x && at.y == watch->cursor.y;
  if (cursor) {
    watch->cursorKnown = true;
    watch->cursorValid = valid;
    watch->cursor = at;
  }
  if (pixels) {
    watch->pixelsSeen = true;
    watch->stillSince = -1;
    watch->stillBuffers = 0;
    return;
  }
  watch->cursorOnlySeen = watch->cursorOnlySeen || cursor;
  if (!cursor) {
    return;
  }
  if (!still) {
    watch->stillSince = -1;  // the pointer moved, or is away: a buffer any mutter sends
    watch->stillBuffers = 0;
    return;
  }
  if (watch->stillSince < 0) {
    watch->stillSince = now;
  }
  ++watch->stillBuffers;
}

/// True at now when the stream is starved: from its first buffer on it has brought cursor-only
/// buffers and no frame with pixels for kCastStarvedMs, or since its newest frame with pixels
/// kCastStarvedStillBuffers cursor-only buffers at least with the pointer where it was, over
/// kCastStarvedMs at least.
inline bool IsStarved(const StarveWatch& watch, long long now) {
  bool neverFed = watch.firstBufferAt >= 0 && watch.cursorOnlySeen && !watch.pixelsSeen &&
                  now - watch.firstBufferAt >= kCastStarvedMs;
  bool fedNoMore =
      watch.stillBuffers >= kCastStarvedStillBuffers && now - watch.stillSince >= kCastStarvedMs;
  return neverFed || fedNoMore;
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_CAST_FRAME_H_
