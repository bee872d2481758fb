// The program's main routine, and the work of one pass that it shares with the soaks and benches.
#ifndef RANGEMETER_METER_METER_H_
#define RANGEMETER_METER_METER_H_

#include "desktop/desktop.h"
#include "meter/range.h"

namespace rangemeter {

/// With no arguments (or only "--", the end of the options), prints the screen size, opens the
/// magnifier and measures the spot around the cursor every pass until the quit key; returns the
/// exit status: 0, or 1 when the window could not be created or the output could not be written.
/// With --help or --version (each as often as given), prints that text alone and returns 0 (1
/// when it could not be written). An unknown option, an operand (the program takes none), or
/// --help with --version is a usage error, told in one line on standard error, status 2.
int RunMeter(int argc, const char* const argv[]);

/// One pass's work on the spot whose top-left corner is (x0, y0): copies it enlarged into the
/// window, then returns its range measured through read(x, y). The copy comes first because the
/// Linux binding's pixel reads are served from what the copy captured.
template <typename ReadFn>
int CopyAndMeasure(Magnifier magnifier, int x0, int y0, ReadFn read) {
  CopyEnlarged(magnifier, x0, y0);
  return MeasureRegionRange(x0, y0, read);
}

/// CopyAndMeasure with the screen's own pixel read, ReadPixel.
int CopyAndMeasure(Magnifier magnifier, int x0, int y0);

}  // namespace rangemeter

#endif  // RANGEMETER_METER_METER_H_
