// What the two halves of the Linux binding share: the X connection (x11-connection.cc: the
// display, the visual, the images), the spot a pass captured, and the pixel source the spot comes
// from, chosen once at the start from a table of sources (x11-sources.cc): the X server's roots
// (x11-roots.cc), or in a Wayland session the desktop's screen cast (x11-cast-source.cc) or the
// compositor's copy of its outputs (x11-wlr-source.cc). The window code (x11-window.cc) draws
// whatever the source captured; it never knows which one it has.
#ifndef RANGEMETER_DESKTOP_X11_BINDING_H_
#define RANGEMETER_DESKTOP_X11_BINDING_H_

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "desktop/desktop.h"
#include "desktop/linux-common.h"
#include "desktop/vocabulary.h"

namespace rangemeter {

/// Most of the X server's monitors whose names are looked at to tell Xwayland.
constexpr int kMaxNamedMonitors = 16;
/// Longest part of the X display's name that a message shows; a longer name is cut short.
constexpr int kShownNameBytes = 64;
/// The magnifier window's instance name (WM_CLASS), as window rules and `xdotool search --class`
/// find it.
constexpr char kWindowInstance[] = "rangemeter";
/// The magnifier window's class name (WM_CLASS).
constexpr char kWindowClass[] = "Rangemeter";
/// Longest wait at the start for the first frame of every monitor and the pointer, in ms.
constexpr int kFirstFrameWaitMs = 10000;
/// Time after which the window is drawn again while first frames are awaited, in ms.
constexpr int kFrameNudgeMs = 100;

/// The spot as this pass captured it: what the pass's pixel reads are served from, and what the
/// window is drawn from.
struct Capture {
  int x0;
  int y0;
  COLORREF pixels[kSpotSide * kSpotSide];  ///< kInvalidColor where the spot was not captured
  XImage* block;  ///< the captured part in the window's pixel format, or null; the source's own
  int dx;         ///< the block's top-left pixel is the spot's (dx, dy)
  int dy;
};

/// The start of one row of an image's pixels.
inline const unsigned char* BlockRow(const XImage* block, int row) {
  return reinterpret_cast<const unsigned char*>(block->data) + row * block->bytes_per_line;
}

/// Where the pointer and the spot come from: one table, filled once at the start.
struct PixelSource {
  /// The pointer's position on the screen.
  POINT (*readPointer)();
  /// The spot whose top-left corner is (x0, y0) into capture; its block stays valid until the
  /// next capture.
  void (*captureSpot)(int x0, int y0, Capture* capture);
  /// Waits up to that many milliseconds until the source has the screen and the pointer; true
  /// once it has.
  bool (*waitUntilReady)(int milliseconds);
  /// The primary monitor's width and height in the pixels the spot is read in.
  ScreenSize (*screenSize)();
  /// Lets go of the source's own resources at the program's end.
  void (*close)();
};

/// The source for this session, chosen and opened at the first call, once the display is
/// connected, and closed at the program's end. In a Wayland session (WAYLAND_DISPLAY names a
/// socket that takes a connection, or the X server is Xwayland), where the roots of Xwayland
/// hold neither the screen nor the pointer: the screen cast where the desktop's portal gives the
/// pointer, else the compositor's copy of its outputs where it offers one with the pointer's
/// cursor sessions (the wlroots desktops), else the screen cast all the same, which says in one
/// line why it cannot start. The roots otherwise.
const PixelSource* ChosenSource();
/// True when the X server is Xwayland: it has the XWAYLAND extension, or its RandR outputs are
/// Xwayland's own.
bool OnXwayland();
/// The X server's roots: the pointer by XQueryPointer, the spot by XShmGetImage or XGetImage.
const PixelSource* OpenRootSource();
/// The desktop's screen cast, its code loaded only now; asks the desktop for the cast, which may
/// show the user a dialog. Where it cannot be loaded or started: one line and status 1.
const PixelSource* OpenCastSource();
/// True where the session bus's ScreenCast portal says that it gives the pointer; asked through
/// the copy's module, which loads libdbus for the question alone.
bool PortalGivesPointer();
/// Loads the copy's module and connects it to the session's compositor; true where it offers the
/// copy of its outputs with the pointer's cursor sessions.
bool ConnectWlrCopy();
/// The compositor's copy of its outputs, with the pointer from their cursor sessions, once
/// ConnectWlrCopy has said that it is offered.
const PixelSource* OpenWlrSource();
/// The entry of a source's module: the module at file (relative to the installation's prefix, or
/// to the program's directory in the build tree) loaded for the rest of the run, and its function
/// of that name. Where either cannot be had: one line naming what it is for, and status 1.
void* LoadSourceModule(const char* file, const char* entry, const char* what);

/// How one color component of a pixel value becomes 0..255.
struct Channel {
  int shift;               ///< from the pixel value down to the component's top 8 bits or fewer
  unsigned long mask;      ///< of the shifted value
  int bits;                ///< of the shifted value: the component's, 8 at most
  unsigned char to8[256];  ///< shifted value -> 0..255
};

/// How the screen's pixel values become colors, by the visual's class.
enum class Colors {
  kMasks,     ///< TrueColor: the components are the pixel's bits
  kChannels,  ///< DirectColor: each component's bits index that component's colormap entries
  kPalette,   ///< PseudoColor, StaticColor, GrayScale, StaticGray: the value is a colormap entry
};

/// The connection and what both halves read of it, set up by ConnectDisplay and CreateImages.
struct X11Connection {
  Display* display;
  int screenNumber;  ///< the window's screen
  Visual* visual;
  int depth;
  Colormap colormap;
  Colors colors;
  Channel channels[3];      ///< red, green, blue
  int lastError;            ///< of the last failed request, set by the error handler
  bool useShm;              ///< the picture is in memory shared with the server
  XImage* picture;          ///< the enlarged picture put into the window
  XImage* grab;             ///< with shared memory: the roots' spot as the server gives it
  XShmSegmentInfo segment;  ///< the memory of the picture and the grab, with shared memory
};

extern X11Connection x11;

/// "out of memory" on standard error, then status 1.
[[noreturn]] void OutOfMemory();
/// While the program waits on the desktop, before its loop: true once the quit key is typed;
/// other keys typed meanwhile are dropped.
bool QuitTyped();
/// Opens the display and reads its visual; once, at the first call that needs the display.
void ConnectDisplay();
/// The display's screens and monitors, as the roots' source reads them, learnt once the window is
/// shown.
void LearnRootScreens();
/// The enlarged picture and the roots' grab, in shared memory where the server can attach it.
void CreateImages();
/// The pointer's position as the X server has it, on the screen of root or, where it is on
/// another screen, on that one, whose root goes into pointerRoot.
POINT QueryRootPointer(Window root, Window* pointerRoot);
/// A side x side image of the window's format in the program's own memory.
XImage* CreateClientImage(int side);
/// The primary monitor's size as the X server has it, and its top-left corner on the screen.
ScreenSize GetRootScreenSize(POINT* origin);
/// The spot at (x0, y0) whose colors a source's module wrote whole into capture->pixels, put into
/// block, a kSpotSide-square image of the window's format (black where a color is
/// kInvalidColor), for the drawing of the sources whose pixels come as colors.
void PutCapturedColors(int x0, int y0, XImage* block, Capture* capture);
/// A root's new size or monitors, from its ConfigureNotify.
void NoteRootConfigured(const XConfigureEvent& event);

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_X11_BINDING_H_
