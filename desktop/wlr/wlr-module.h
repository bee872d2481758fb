// The wlroots desktops' screen copy as a module of its own, rangemeter-wlr.so, loaded with dlopen
// only in a Wayland session: each output copied through ext-image-copy-capture into shared
// memory, the pointer from a cursor session on each output. Sway, labwc and the other compositors
// that offer the protocols give them to every client, as to screenshot tools: no dialog. The
// program hands the module its output and takes back the copy's operations, both as tables of
// plain functions. Free of the libraries' headers.
#ifndef RANGEMETER_DESKTOP_WLR_WLR_MODULE_H_
#define RANGEMETER_DESKTOP_WLR_WLR_MODULE_H_

#include "desktop/vocabulary.h"

namespace rangemeter {

/// The module's one exported symbol.
constexpr char kWlrModuleEntry[] = "GetWlrModule";
/// How long the start waits for the pointer to enter an output before it goes on without it.
constexpr int kPointerWaitMs = 3000;
/// How long the desktop's portal is given to say whether it gives the pointer.
constexpr int kPortalProbeMs = 2000;
/// The most outputs followed at once.
constexpr int kMaxWlrOutputs = 16;
/// The pointer's place before it has entered an output: far from every output, so that the spot
/// around it reads as no output's.
constexpr int kNowhere = -1000000;

/// What the module uses of the program: its error line, as desktop/desktop.h has it.
struct WlrHost {
  void (*printError)(const char* line);
};

/// The copy's operations. Every call first reads what the compositor has sent; a compositor that
/// goes away ends the program with one line and status 1.
struct WlrModule {
  /// True where the session bus's ScreenCast portal answers within kPortalProbeMs that it gives
  /// the pointer as metadata; needs no compositor.
  bool (*portalGivesPointer)();
  /// Connects to the session's compositor; true where it offers the copy of outputs and their
  /// cursor sessions, else the connection is closed again and false comes back.
  bool (*open)();
  /// Waits up to that many milliseconds until every output has been copied once and the
  /// pointer has entered one or kPointerWaitMs have passed since open; true once so.
  bool (*waitForScreen)(int milliseconds);
  /// The pointer's place in the screen of the outputs' physical pixels: its output's layout
  /// position times the output's scale plus its position on that output; a place on no output
  /// ((kNowhere, kNowhere)) until it has entered one, and where it was last seen while it is
  /// hidden or no pointing device is there.
  POINT (*readPointer)();
  /// The spot whose top-left corner is (x0, y0), kInvalidColor where no output shows it; asks
  /// each output for a new copy if the last one has come.
  void (*captureSpot)(int x0, int y0, COLORREF* pixels);
  /// The primary output's buffer size: the output at the layout's (0, 0), else the first one.
  bool (*primarySize)(int* width, int* height);
  void (*close)();
};

}  // namespace rangemeter

/// Keeps the host's table and gives the module's.
extern "C" const rangemeter::WlrModule* GetWlrModule(const rangemeter::WlrHost* host);

#endif  // RANGEMETER_DESKTOP_WLR_WLR_MODULE_H_
