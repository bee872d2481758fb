// The program's fixed values, each named once.
#ifndef RANGEMETER_METER_CONSTANTS_H_
#define RANGEMETER_METER_CONSTANTS_H_

namespace rangemeter {

/// Side of the measured square spot, in screen pixels.
constexpr int kSpotSide = 64;
/// Distance from the cursor to the spot's top-left corner, on both axes.
constexpr int kSpotOffset = 32;
/// How many times the magnifier window enlarges the spot, on both axes.
constexpr int kMagnification = 5;
/// Side of the spot's enlarged picture in the magnifier window.
constexpr int kEnlargedSide = kSpotSide * kMagnification;
/// Pause at the end of every pass, in milliseconds.
constexpr int kPassPauseMs = 500;
/// Console key code that ends the program: lower-case q.
constexpr int kQuitKey = 113;
/// Console key code that freezes the spot and lets it follow again: space.
constexpr int kFreezeKey = 32;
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
/// The magnifier window's instance name, as window rules and `xdotool search --class` find it.
constexpr char kWindowInstance[] = "rangemeter";
/// The magnifier window's class name.
constexpr char kWindowClass[] = "Rangemeter";
/// Size of the blocks standard output is written in when it is a file or a pipe.
constexpr int kOutputBlockBytes = 4096;
/// Longest start of a key the terminal decoder holds, more than any key's escape sequence (F12
/// with all four modifiers is 8 bytes); a longer sequence is dropped whole.
constexpr int kMaxKeyBytes = 16;
/// How long the rest of a key's bytes may take to follow its first: a terminal sends them in one
/// burst, so an Esc with nothing after it for this long is the Esc key.
constexpr int kKeyWaitMs = 50;
/// Longest part of the X display's name that a message shows; a longer name is cut short.
constexpr int kShownNameBytes = 64;
/// Longest part of a command-line argument that a message shows; a longer one is cut short.
constexpr int kShownArgumentBytes = 64;
/// Key codes decoded from the terminal and held until the loop takes them, one per pass: a key
/// typed after a flood of them is taken within this many passes (8 s).
constexpr int kKeyQueueCodes = 16;
/// Most bytes taken from the terminal in one read: the size of Linux's terminal input buffer.
constexpr int kTerminalReadBytes = 4096;
/// Oldest version of the desktop's ScreenCast portal that gives the pointer with the frames.
constexpr unsigned kPortalMinVersion = 4;
/// Longest wait for an answer of the ScreenCast portal that asks the user nothing, in ms.
constexpr int kPortalCallTimeoutMs = 10000;
/// Wait for the portal's answer after which the user is told that a dialog asks them, in ms.
constexpr int kDialogNoticeMs = 2000;
/// Longest wait at the start for the first frame of every monitor and the pointer, in ms.
constexpr int kFirstFrameWaitMs = 10000;
/// Time after which the window is drawn again while first frames are awaited, in ms.
constexpr int kFrameNudgeMs = 100;
/// Most monitors whose frames are read.
constexpr int kMaxCastMonitors = 16;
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
/// Most frames a second asked of each stream when several monitors are cast: the spot is read once
/// a pass, and mutter, let send more, burns cores painting them anew as the pointer moves.
constexpr int kCastMaxFramerate = 4;
/// Most frames a second asked of a single monitor's stream: as many as the desktop sends.
constexpr int kCastMaxFramerateAlone = 1000;
/// Longest wait, once a cast has ended, for the monitors to change (a removed monitor's cast
/// ends first), after which the end is taken as the desktop's, in ms.
constexpr int kMonitorChangeWaitMs = 2000;
/// Longest restore token read back from the token file, in bytes.
constexpr int kTokenMaxBytes = 1024;
/// The screen cast module's one exported function, which the program looks up after dlopen.
constexpr char kCastModuleEntry[] = "GetCastModule";

}  // namespace rangemeter

#endif  // RANGEMETER_METER_CONSTANTS_H_
