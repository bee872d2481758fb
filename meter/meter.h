// The program's main routine.
#ifndef RANGEMETER_METER_METER_H_
#define RANGEMETER_METER_METER_H_

namespace rangemeter {

/// Prints the screen size, opens the magnifier and measures the spot around the cursor every
/// pass until the quit key; returns the exit status: 0, or 1 when the window could not be created
/// or the output could not be written.
int RunMeter();

}  // namespace rangemeter

#endif  // RANGEMETER_METER_METER_H_
