// The desktop on Windows: USER32 and GDI32 for the screen, the cursor and the magnifier window,
// the C runtime's console routines for keys and text.
//
// NOTE: the system headers come first, before any C++ header. With mingw-w64, libstdc++'s headers
// switch stdio.h to mingw's own printf family, which writes a character at a time; included first
// (and built with __USE_MINGW_ANSI_STDIO=0), stdio.h declares the C runtime's own vprintf, which
// writes each call's text to a console in one piece.
#include <stdio.h>

#include <conio.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#ifndef NOMINMAX
#define NOMINMAX  // windows.h would otherwise define min and max macros
#endif
#include <windows.h>

#include "desktop/desktop.h"
#include "desktop/vocabulary.h"

// windows.h declares ::POINT and ::COLORREF too; within namespace rangemeter the unqualified names
// are the program's own, and the Win32 ones are written with ::.
namespace rangemeter {

namespace {

// --help: the Windows program, started from a console, ended there or by the console's own keys.
constexpr char kHelp[] =
    "Usage: rangemeter [--help | --version]\n"
    "Magnifies the 64 x 64 spot around the mouse cursor five times in a window that\n"
    "stays on top, and prints the spot's brightness range (the largest minus the\n"
    "smallest of max(R,G,B)) on the console twice a second.\n"
    "\n"
    "Start it in a console window (cmd, or PowerShell as .\\rangemeter.exe).\n"
    "Keys, typed in that console window:\n"
    "  q      quit\n"
    "  space  freeze the spot where it is; again to follow the cursor\n"
    "\n"
    "At any display scale (125 %, 150 %, 200 %) it works in the screen's own pixels:\n"
    "the spot is 64 x 64 of them, the window 320 x 320.\n"
    "\n"
    "Exit status:\n"
    "  0  ended with q\n"
    "  1  the window could not be opened or the output failed (one line says why)\n"
    "  2  an unknown option or any other argument\n"
    "Ctrl+C or closing the console ends it at once.\n"
    "\n"
    "See README.txt beside rangemeter.exe.\n";

}  // namespace

const char* HelpText() { return kHelp; }

ScreenSize GetScreenSize() {
  int width = GetSystemMetrics(SM_CXSCREEN);
  int height = GetSystemMetrics(SM_CYSCREEN);
  return {width, height};
}

namespace {

int outputError = 0;  // errno of the first write to standard output that failed

}  // namespace

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // NOTE: the C runtime's vprintf may write out its text at once and report a failure of that
  // write only in the stream's error flag, not in its result.
  if ((vprintf(format, args) < 0 || ferror(stdout)) && outputError == 0) {
    outputError = errno != 0 ? errno : EIO;
  }
  va_end(args);
}

void PrintError(const char* line) { fprintf(stderr, "%s\n", line); }

bool PrintAnswer(const char* text) {
  if (fputs(text, stdout) >= 0 && fflush(stdout) == 0 && !ferror(stdout)) {
    return true;
  }
  char line[256];
  snprintf(line, sizeof line, "rangemeter: cannot write to standard output: %s",
           strerror(errno != 0 ? errno : EIO));
  PrintError(line);
  return false;
}

Magnifier OpenMagnifier() {
  // The window's messages are never read, by design: no message loop runs. Windows would take a
  // window not polled for 5 s as not responding and, once clicked, put a frozen "(Not
  // Responding)" ghost over it, so that the magnifier would seem to stop.
  DisableProcessWindowsGhosting();
  HINSTANCE instance = GetModuleHandleA(nullptr);
  // The system's static control, showing no bitmap of its own: a bare surface that the loop draws
  // on. No message loop runs for it.
  HWND window = CreateWindowExA(WS_EX_TOPMOST, "STATIC", kWindowTitle,
                                WS_VISIBLE | WS_OVERLAPPEDWINDOW | SS_BITMAP, kWindowX, kWindowY,
                                kWindowWidth, kWindowHeight, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return {nullptr, nullptr};
  }
  ShowWindow(window, SW_SHOW);
  HDC screen = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  return {window, screen};
}

bool PollKey() { return _kbhit() != 0; }

int ReadKey() { return _getch(); }

// The console has no job control: the line is never taken away.
bool PollRedraw() { return false; }

POINT ReadCursor() {
  ::POINT cursor = {0, 0};
  GetCursorPos(&cursor);
  return {static_cast<std::int32_t>(cursor.x), static_cast<std::int32_t>(cursor.y)};
}

void CopyEnlarged(Magnifier magnifier, int x0, int y0) {
  HWND window = static_cast<HWND>(magnifier.window);
  HDC windowDevice = GetDC(window);
  StretchBlt(windowDevice, 0, 0, kEnlargedSide, kEnlargedSide, static_cast<HDC>(magnifier.screen),
             x0, y0, kSpotSide, kSpotSide, SRCCOPY);
  ReleaseDC(window, windowDevice);
  UpdateWindow(window);
}

COLORREF ReadPixel(void* screen, int x, int y) {
  return static_cast<COLORREF>(GetPixel(static_cast<HDC>(screen), x, y));
}

void Pause(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

bool FinishOutput() {
  if (fflush(stdout) != 0 && outputError == 0) {
    outputError = errno;
  }
  if (outputError == 0 && ferror(stdout)) {
    outputError = EIO;
  }
  if (outputError == 0) {
    return true;
  }
  char line[256];
  snprintf(line, sizeof line, "rangemeter: cannot write the readings: %s", strerror(outputError));
  PrintError(line);
  return false;
}

}  // namespace rangemeter
