// The platform operations the sampling loop uses. Each platform provides all of them in its own
// file; the build links exactly one of those files (or the scripted fake) into each binary.
#ifndef RANGEMETER_DESKTOP_DESKTOP_H_
#define RANGEMETER_DESKTOP_DESKTOP_H_

#include "desktop/vocabulary.h"

namespace rangemeter {

/// Width and height of the primary screen, in pixels.
struct ScreenSize {
  int width;
  int height;
};

/// The handles the magnifier holds for the whole run; opaque to the loop.
struct Magnifier {
  void* window;  ///< The magnifier window; null when it could not be created.
  void* screen;  ///< The screen device that copies and pixel reads come from.
};

/// The text --help prints, this platform's: the usage first, then the keys, and the files, the
/// endings and the further reading the platform has.
const char* HelpText();
/// The primary screen's width and height in pixels.
/// Where the display connects and a Wayland screen cast starts (portal, dialog, up to 10 s).
ScreenSize GetScreenSize();
/// printf-style text on standard output, shown at once when it is a terminal; a write that
/// fails is reported at once or by FinishOutput.
void Print(const char* format, ...);
/// Writes text on standard output and out at once, touching neither the terminal nor the
/// display: the whole work of a run that only answers (--help, --version). False, after one line
/// on standard error saying why, when it could not be written.
bool PrintAnswer(const char* text);
/// One line of text on standard error.
void PrintError(const char* line);
/// Creates and shows the magnifier window and opens the screen device.
Magnifier OpenMagnifier();
/// True when a key code can be taken without waiting; takes nothing away.
bool PollKey();
/// Takes one key code from the console (-1 when the console cannot be read).
int ReadKey();
/// True, once, when the line of readings may be gone from the terminal since the last one was
/// printed: the program has come back to the terminal's foreground after Ctrl+Z or the
/// background, where the shell wrote its own lines. The loop then prints the reading again.
bool PollRedraw();
/// The cursor's position on the screen.
POINT ReadCursor();
/// Draws the spot whose top-left corner is (x0, y0), enlarged, at the window's top left; on Linux
/// it also captures the spot that this pass's pixel reads are served from.
void CopyEnlarged(Magnifier magnifier, int x0, int y0);
/// The color of one screen pixel; kInvalidColor when it cannot be read. On Windows it reads the
/// live screen. On Linux it serves the spot that this pass's CopyEnlarged captured: any pixel
/// outside that spot, and any the copy could not capture, reads as kInvalidColor.
COLORREF ReadPixel(void* screen, int x, int y);
/// Suspends the thread for that many milliseconds.
void Pause(int milliseconds);
/// Writes out what standard output still holds; false, after one line on standard error saying
/// why, when any output could not be written.
bool FinishOutput();

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_DESKTOP_H_
