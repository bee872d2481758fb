// The screen and the pointer in a Wayland session, where X11 sees neither: a cast of every monitor
// through the desktop's ScreenCast portal, its frames taken from PipeWire and the pointer from
// the frames' cursor metadata. The window stays an X11 window; this part only reads.
#ifndef RANGEMETER_DESKTOP_SCREENCAST_PORTAL_H_
#define RANGEMETER_DESKTOP_SCREENCAST_PORTAL_H_

#include "meter/range.h"

namespace rangemeter {

/// True in a Wayland session (WAYLAND_DISPLAY set and not empty): the screen comes from the cast.
bool InWaylandSession();
/// Starts the cast of every monitor, with the pointer as metadata, asking the user the first
/// time; where the desktop offers no such cast, or the user refuses, or it fails: one line on
/// standard error and status 1.
void OpenScreencast();
/// Waits up to that many milliseconds for the first frame of every monitor and for the pointer;
/// true once they are in.
bool WaitForScreencastFrames(int milliseconds);
/// The pointer's position on the screen, as the newest frames report it.
POINT ReadScreencastPointer();
/// The kSpotSide-square spot whose top-left corner is (x0, y0), row by row into pixels, from the
/// newest frame of each monitor; kInvalidColor where no monitor is.
void CaptureScreencastSpot(int x0, int y0, COLORREF* pixels);

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_SCREENCAST_PORTAL_H_
