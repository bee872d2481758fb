// The cast's policy: which monitors' streams are taken, and when the cast starts anew or counts as
// stopped. Pure functions over plain values, the clock passed in, free of the libraries' and the X
// server's headers so that the unit tests reach them; the Linux binding's cast source
// (desktop/x11-cast-source.cc) reads what they judge and acts on their steps.
#ifndef RANGEMETER_DESKTOP_CAST_CAST_FOLLOW_H_
#define RANGEMETER_DESKTOP_CAST_CAST_FOLLOW_H_

#include "desktop/cast/cast-portal.h"
#include "desktop/vocabulary.h"

namespace rangemeter {

/// Shortest time between two starts of the cast on mutter in search of the monitor that holds
/// the pointer, in ms.
constexpr int kPointerSearchMs = 1000;
/// Longest wait, once a cast has ended, for the monitors to change (a removed monitor's cast
/// ends first), after which the end is taken as the desktop's, in ms.
constexpr int kMonitorChangeWaitMs = 2000;
/// Longest the cast may bring nothing, neither a frame nor a pointer move, while Xwayland's own
/// pointer moves, before it counts as stopped, in ms (until a start's first buffer, the first
/// frame's wait). mutter 43 on one busy core has sent nothing for 3 s after the pointer entered
/// another X11 window.
constexpr int kCastSilenceMs = 5000;

/// What the cast source does after a judgement.
enum class CastStep {
  kGoOn,     ///< Nothing.
  kRestart,  ///< Start the cast anew (BeginCast then takes the new grant).
  kWait,     ///< Look again at the monitors a moment later: the cast ended before they changed.
  kStop,     ///< The desktop stopped sharing the screen.
};

/// The cast as the policy sees it: the grant's streams, those taken, and what was last read.
struct CastFollow {
  /// NOTE: mutter (43 to 50 at least) ends with SIGSEGV when a monitor is switched off whose
  /// stream, with the cursor as metadata, a consumer has streamed in a session still open; a
  /// stream never connected does not bring that about. So on mutter only the streams of the
  /// monitors that the spot is on are taken (one, but near a seam), and the cast starts anew with
  /// others once the spot moves on, or the pointer leaves them for a monitor not taken (their
  /// cursor metadata then says so); it also spares mutter the frames of monitors not read.
  bool oneStream;
  int streamCount;
  CastStream streams[kMaxCastMonitors];
  unsigned followed;        ///< The streams taken, bit k for stream k.
  POINT pointer;            ///< Where the pointer was last read.
  bool pointerKnown;        ///< Whether that still says which monitor holds it.
  long long startedAt;      ///< When the cast last started, in ms.
  unsigned buffers;         ///< The cast's buffers since it started, as last counted.
  POINT xwaylandPointer;    ///< Xwayland's own pointer, as last read.
  long long movedAt;        ///< Since when Xwayland's pointer has moved and the cast brought
                            ///< nothing; -1 while it has not.
  long long firstBufferAt;  ///< When the cast brought its first buffer since it started; -1.
  bool silentStart;         ///< Started anew for its silence, and not yet run for long.
};

/// The streams of the monitors that the spot at the pointer is on, a bit each.
inline unsigned GetSpotStreams(const CastFollow& follow, POINT pointer) {
  int x0 = pointer.x - kSpotOffset;
  int y0 = pointer.y - kSpotOffset;
  unsigned spotted = 0;
  for (int k = 0; k < follow.streamCount; ++k) {
    const CastStream& s = follow.streams[k];
    if (x0 < s.x + s.width && s.x < x0 + kSpotSide && y0 < s.y + s.height && s.y < y0 + kSpotSide) {
      spotted |= 1u << k;
    }
  }
  return spotted;
}

/// The streams to take, on mutter: those the spot is on where the pointer is known, else the one
/// after the first taken (a search that tries each monitor in turn).
inline unsigned ChooseStreams(const CastFollow& follow) {
  unsigned spotted = follow.pointerKnown ? GetSpotStreams(follow, follow.pointer) : 0;
  if (spotted != 0) {
    return spotted;
  }
  int first = 0;
  while (first < follow.streamCount && (follow.followed >> first & 1) == 0) {
    ++first;
  }
  return 1u << (first + 1) % follow.streamCount;
}

/// Takes a started cast's streams at now, and chooses those to open (grant->followed). A start
/// for the cast's silence (forSilence) is remembered: silent again, it ends the program.
inline void BeginCast(CastFollow* follow, CastGrant* grant, long long now, bool forSilence) {
  follow->streamCount = grant->streamCount;
  for (int k = 0; k < grant->streamCount; ++k) {
    follow->streams[k] = grant->streams[k];
  }
  follow->followed = follow->oneStream ? ChooseStreams(*follow) : kEveryStream;
  grant->followed = follow->followed;
  follow->startedAt = now;
  follow->buffers = 0;
  follow->movedAt = -1;
  follow->firstBufferAt = -1;
  follow->silentStart = forSilence;
}

/// On mutter, with the pointer as the streams taken last reported it (away: on none of their
/// monitors): kRestart once the spot has moved onto other monitors, or, for a pointer that has
/// left them, at most once in kPointerSearchMs (a hidden pointer reads as away from every one).
inline CastStep JudgePointer(CastFollow* follow, bool away, POINT pointer, long long now) {
  if (!follow->oneStream || follow->streamCount < 2) {
    return CastStep::kGoOn;
  }
  unsigned spotted = GetSpotStreams(*follow, pointer);
  if (away ? now - follow->startedAt < kPointerSearchMs
           : spotted == 0 || spotted == follow->followed) {
    return CastStep::kGoOn;
  }
  follow->pointer = pointer;
  follow->pointerKnown = !away;
  return CastStep::kRestart;
}

/// Once a pass: monitors added, removed or resized (changed) start the cast anew; a cast that
/// ended otherwise is the desktop's end, unless the monitors change within kMonitorChangeWaitMs
/// (waitedMs since the end was seen). NOTE: a removed monitor's stream may end before Xwayland's
/// monitors change.
inline CastStep JudgeMonitors(bool ended, bool changed, long long waitedMs) {
  if (changed) {
    return CastStep::kRestart;
  }
  if (!ended) {
    return CastStep::kGoOn;
  }
  return waitedMs > kMonitorChangeWaitMs ? CastStep::kStop : CastStep::kWait;
}

/// Once a pass, before the spot is read, with the cast's buffers as counted now, Xwayland's own
/// pointer, and whether the streams taken say the pointer is away from their monitors. NOTE: a
/// cast can go silent with its streams still streaming and no error told (mutter's node paused,
/// PipeWire's daemon stopped), and the readings would stay those of its last frame: a pointer that
/// Xwayland saw move while the cast brought nothing for kCastSilenceMs (firstFrameWaitMs before a
/// start's first buffer) starts the cast anew, once; silent again before the new cast has brought
/// buffers for as long, kStop. Only a move that Xwayland saw is judged: over Wayland windows, or
/// with the pointer away, the cast rightly brings nothing.
inline CastStep JudgeSilence(CastFollow* follow, unsigned buffers, POINT xwayland, bool away,
                             long long now, int firstFrameWaitMs) {
  if (buffers != follow->buffers) {
    follow->buffers = buffers;
    follow->movedAt = -1;
    if (follow->firstBufferAt < 0) {
      follow->firstBufferAt = now;
    } else if (now - follow->firstBufferAt >= kCastSilenceMs) {
      follow->silentStart = false;
    }
  }
  bool moved = xwayland.x != follow->xwaylandPointer.x || xwayland.y != follow->xwaylandPointer.y;
  follow->xwaylandPointer = xwayland;
  if (moved && follow->movedAt < 0) {
    follow->movedAt = now;
  }
  int limit = buffers == 0 ? firstFrameWaitMs : kCastSilenceMs;
  if (follow->movedAt < 0 || now - follow->movedAt < limit || away) {
    return CastStep::kGoOn;
  }
  return follow->silentStart ? CastStep::kStop : CastStep::kRestart;
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_CAST_FOLLOW_H_
