// The screen cast as a module of its own, loaded with dlopen only in a Wayland session, so that
// the program elsewhere maps none of libdbus or PipeWire. The program hands the module the
// little it needs of it (its output) and takes back the cast's operations, both as tables of
// plain functions. Free of the libraries' headers.
#ifndef RANGEMETER_DESKTOP_CAST_CAST_MODULE_H_
#define RANGEMETER_DESKTOP_CAST_CAST_MODULE_H_

#include "desktop/cast/cast-portal.h"
#include "desktop/vocabulary.h"

namespace rangemeter {

/// The screen cast module's one exported function, which the program looks up after dlopen.
constexpr char kCastModuleEntry[] = "GetCastModule";

/// What the module uses of the program: its output, as desktop/desktop.h has it.
struct CastHost {
  void (*print)(const char* text);
  void (*printError)(const char* line);
};

/// The cast's operations: the portal half, then the stream half (cast-portal.h, cast-stream.h).
struct CastModule {
  CastStart (*startSession)(CastGrant* grant, bool (*quitTyped)());
  bool (*sessionClosed)();
  void (*closeSession)();
  void (*openStreams)(const CastGrant* grant);
  bool (*waitForFrames)(int milliseconds);
  bool (*monitorSize)(int x, int y, int milliseconds, int* width, int* height);
  POINT (*readPointer)();
  void (*captureSpot)(int x0, int y0, COLORREF* pixels);
  void (*closeStreams)();
  bool (*streamsLost)();
  bool (*streamsResized)();
  void (*releaseStreams)();
  bool (*pointerAway)();
  unsigned (*buffers)();
};

}  // namespace rangemeter

/// The module's one exported symbol, looked up by kCastModuleEntry: keeps the host's table and
/// gives the module's.
extern "C" const rangemeter::CastModule* GetCastModule(const rangemeter::CastHost* host);

#endif  // RANGEMETER_DESKTOP_CAST_CAST_MODULE_H_
