// The fixed values of the platform-free loop, each named once; those that every platform shows
// alike are in desktop/vocabulary.h, those of a desktop's binding in the headers of the parts
// they tune.
#ifndef RANGEMETER_METER_CONSTANTS_H_
#define RANGEMETER_METER_CONSTANTS_H_

#include "desktop/vocabulary.h"

namespace rangemeter {

/// Pause at the end of every pass, in milliseconds.
constexpr int kPassPauseMs = 500;
/// Console key code that freezes the spot and lets it follow again: space.
constexpr int kFreezeKey = 32;
/// Longest part of a command-line argument that a message shows; a longer one is cut short.
constexpr int kShownArgumentBytes = 64;

}  // namespace rangemeter

#endif  // RANGEMETER_METER_CONSTANTS_H_
