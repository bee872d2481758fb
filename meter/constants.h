// The fixed values of the platform-free loop and of what every platform shows alike, each named
// once; those of a desktop's binding are in the headers of the parts they tune.
#ifndef RANGEMETER_METER_CONSTANTS_H_
#define RANGEMETER_METER_CONSTANTS_H_

namespace rangemeter {

/// Side of the measured square spot, in screen pixels.
constexpr int kSpotSide = 64;
/// Distance from the cursor to the spot's top-left corner, on both axes.
constexpr int kSpotOffset = 32;
/// How many times the magnifier window enlarges the spot, on both axes.
constexpr int kMagnification = 5;
/// Side of the spot's enlarged picture in the magnifier window.
constexpr int kEnlargedSide = kSpotSide * kMagnification;
/// Pause at the end of every pass, in milliseconds.
constexpr int kPassPauseMs = 500;
/// Console key code that ends the program: lower-case q.
constexpr int kQuitKey = 113;
/// Console key code that freezes the spot and lets it follow again: space.
constexpr int kFreezeKey = 32;
/// Screen column of the magnifier window's outer left edge.
constexpr int kWindowX = 0;
/// Screen row of the magnifier window's outer top edge.
constexpr int kWindowY = 400;
/// Outer width of the magnifier window, frame included.
constexpr int kWindowWidth = 320;
/// Outer height of the magnifier window, frame and caption included.
constexpr int kWindowHeight = 320;
/// Title of the magnifier window.
constexpr char kWindowTitle[] = "Hello, there!";
/// Size of the blocks standard output is written in when it is a file or a pipe.
constexpr int kOutputBlockBytes = 4096;
/// Longest part of a command-line argument that a message shows; a longer one is cut short.
constexpr int kShownArgumentBytes = 64;

}  // namespace rangemeter

#endif  // RANGEMETER_METER_CONSTANTS_H_
