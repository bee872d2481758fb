// What every part of the Linux binding has alike, in the program and in the screen cast's module:
// how it stops on a failure, and its clock. Plain C library calls: the X11 program links no C++
// library.
#ifndef RANGEMETER_DESKTOP_LINUX_COMMON_H_
#define RANGEMETER_DESKTOP_LINUX_COMMON_H_

#include <time.h>

#include <cstdlib>

#include "desktop/desktop.h"

namespace rangemeter {

/// One line on standard error, then status 1; the console's exit handlers give the terminal back.
[[noreturn]] inline void Stop(const char* line) {
  PrintError(line);
  std::exit(1);
}

/// The monotonic clock, in milliseconds.
inline long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_LINUX_COMMON_H_
