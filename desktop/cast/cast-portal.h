// The portal half of the screen cast in a Wayland session: the desktop's ScreenCast portal asked
// over D-Bus for a cast of every monitor with the pointer as metadata, the user's permission kept
// as a restore token. It ends at the PipeWire descriptor and the streams it names; the frames are
// the stream half's.
#ifndef RANGEMETER_DESKTOP_CAST_CAST_PORTAL_H_
#define RANGEMETER_DESKTOP_CAST_CAST_PORTAL_H_

#include <stdint.h>

namespace rangemeter {

/// The portal's interface that casts the screen.
constexpr char kScreenCastInterface[] = "org.freedesktop.portal.ScreenCast";
/// The cursor mode in which the portal gives the pointer's position with the frames (metadata).
constexpr uint32_t kCursorModeMetadata = 4;
/// Oldest version of the desktop's ScreenCast portal that gives the pointer with the frames.
constexpr unsigned kPortalMinVersion = 4;
/// Longest wait for an answer of the ScreenCast portal that asks the user nothing, in ms.
constexpr int kPortalCallTimeoutMs = 10000;
/// Wait for the portal's answer after which the user is told that a dialog asks them, in ms.
constexpr int kDialogNoticeMs = 2000;
/// Most monitors whose frames are read.
constexpr int kMaxCastMonitors = 16;

/// One monitor the desktop casts, as the portal names it.
struct CastStream {
  uint32_t node;  ///< Its PipeWire node.
  int x;          ///< Its left edge on the screen; 0 when the portal gives no position.
  int y;          ///< Its top edge on the screen; 0 when the portal gives no position.
  int width;      ///< Its width as the portal gives it; 0 when it gives none.
  int height;     ///< Its height as the portal gives it; 0 when it gives none.
};

/// What a started portal session hands to the stream half.
struct CastGrant {
  int fd;           ///< The PipeWire remote; the stream half owns it from then on.
  int streamCount;  ///< Streams in use, 1..kMaxCastMonitors.
  CastStream streams[kMaxCastMonitors];
  /// The streams to take frames from, bit k for stream k (on mutter, those of the monitors that
  /// the spot is on), or kEveryStream; set by the program before it opens the streams.
  unsigned followed;
};

/// CastGrant::followed when every stream is taken.
constexpr unsigned kEveryStream = ~0u;

/// How StartCastSession ended.
enum class CastStart {
  kStarted,  ///< The grant is filled in and the session is open.
  kQuit,     ///< The quit key was typed while the desktop was asked; the session is closed.
};

/// Opens a portal session and starts the cast, asking the user where the desktop does. While it
/// waits, quitTyped is called at least every kKeyWaitMs; once it returns true the session is
/// closed and kQuit comes back. Every failure (no session bus, no suitable portal, a refusal, a
/// portal that goes away or does not answer in time) prints one line on standard error and ends
/// the process with status 1. May be called again after CloseCastSession.
CastStart StartCastSession(CastGrant* grant, bool (*quitTyped)());
/// True once the desktop has closed the open session or its portal has gone away; never blocks.
bool CastSessionClosed();
/// Closes the open session, if any; the desktop stops casting.
void CloseCastSession();

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_CAST_PORTAL_H_
