// The screen cast module's entry, and the program's output for the cast's code, which writes
// through desktop/desktop.h as the rest of the binding does: here that goes to the program's
// own functions, handed over at the entry.
#include "desktop/cast/cast-module.h"

#include <cstdarg>
#include <cstdio>

#include "desktop/cast/cast-stream.h"
#include "desktop/desktop.h"

namespace rangemeter {

namespace {

const CastHost* host = nullptr;

const CastModule module = {
    StartCastSession,   CastSessionClosed,  CloseCastSession, OpenCastStreams,  WaitForCastFrames,
    GetCastMonitorSize, ReadCastPointer,    CaptureCastSpot,  CloseCastStreams, CastStreamsLost,
    CastStreamsResized, ReleaseCastStreams, CastPointerAway,  CastBuffers};

}  // namespace

void Print(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  host->print(text);
}

void PrintError(const char* line) { host->printError(line); }

}  // namespace rangemeter

extern "C" __attribute__((visibility("default"))) const rangemeter::CastModule* GetCastModule(
    const rangemeter::CastHost* program) {
  rangemeter::host = program;
  return &rangemeter::module;
}
