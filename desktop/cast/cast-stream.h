// The stream half of the screen cast: from the portal's grant (the PipeWire descriptor and the
// monitors' nodes), one PipeWire stream per monitor on a thread loop of its own, which keeps the
// newest frame of each monitor and the pointer's newest position for the passes to read.
#ifndef RANGEMETER_DESKTOP_CAST_CAST_STREAM_H_
#define RANGEMETER_DESKTOP_CAST_CAST_STREAM_H_

#include "desktop/cast/cast-portal.h"
#include "desktop/vocabulary.h"

namespace rangemeter {

/// Side of the largest cursor bitmap the frames may carry (mutter 43 sends no cursor unless this
/// reaches its own largest, 384; KWin 5.27 offers 256).
constexpr int kCursorMetaMaxSide = 1024;
/// Buffers of each monitor's stream: one held as the newest frame until the pointer moves, the
/// others for the desktop (with three, on a busy machine mutter at times finds none free and drops
/// a pointer move). Each carries the cursor's room (576 KiB from mutter) in the program.
constexpr int kCastBuffers = 5;
/// Longest a stream that has streamed may stay paused or unlinked, as while its format changes,
/// before the cast counts as stopped, in ms.
constexpr int kCastStallMs = 1000;
/// Most frames a second asked of mutter's one followed stream: one a pass. mutter paints and reads
/// back the whole monitor for a pointer move that comes sooner than its maximum framerate allows
/// (measured in a headless mutter 43, the pointer moving 125 times a second: 83 points of a core
/// more uncapped, 6 at this cap), and its cursor-only frames count against the same rate.
constexpr int kCastMaxFramerateFollowed = 2;
/// Most frames a second asked of each stream when several monitors are cast (elsewhere than on
/// mutter): the spot is read once a pass.
constexpr int kCastMaxFramerate = 4;
/// Most frames a second asked of a single monitor's stream there: as many as the desktop sends.
constexpr int kCastMaxFramerateAlone = 1000;

/// Connects to PipeWire through the grant's descriptor and starts a stream for the monitor it
/// follows, or for each of its monitors; where it cannot: one line on standard error and status
/// 1. A followed stream's frames stay held until the next, never copied.
void OpenCastStreams(const CastGrant* grant);
/// Waits up to that many milliseconds for the first frame of every monitor and for the pointer;
/// true once they are in. A stream that is lost ends the program with one line and status 1.
bool WaitForCastFrames(int milliseconds);
/// The frame size of the monitor whose top-left corner is at (x, y), or of the first where none
/// is, waiting up to that many milliseconds for its stream's format; false when it did not come.
bool GetCastMonitorSize(int x, int y, int milliseconds, int* width, int* height);
/// The pointer's position on the screen, as the newest frames report it.
POINT ReadCastPointer();
/// The kSpotSide-square spot whose top-left corner is (x0, y0), row by row into pixels, from the
/// newest frame of each monitor; kInvalidColor where no monitor is.
void CaptureCastSpot(int x0, int y0, COLORREF* pixels);
/// True once a monitor's stream has failed, been taken away, or left streaming for longer than
/// kCastStallMs; never blocks for long.
bool CastStreamsLost();
/// True while the newest cursor metadata of every stream taken says that the pointer is on none
/// of their monitors.
bool CastPointerAway();
/// How many buffers (frames, and the pointer's moves without one) the streams have brought since
/// they opened.
unsigned CastBuffers();
/// True once a monitor's frames have changed size.
bool CastStreamsResized();
/// Ends the streams and the connection to PipeWire, so that OpenCastStreams may start anew.
void ReleaseCastStreams();
/// Stops the streams' thread, so that no callback runs while the process ends.
void CloseCastStreams();

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_CAST_STREAM_H_
