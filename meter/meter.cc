#include "meter/meter.h"

#include <cstdio>
#include <cstring>

#include "desktop/desktop.h"
#include "meter/constants.h"
#include "meter/range.h"

namespace rangemeter {

namespace {

constexpr char kVersion[] = "rangemeter " RANGEMETER_VERSION "\n";

// The argument as a message may show it, into shown: at most kShownArgumentBytes of it, and every
// byte outside printable ASCII (control characters above all) written as \xHH. A fixed buffer,
// not std::string, so that the program needs no C++ library at run time.
constexpr int kShownBytes = 4 * kShownArgumentBytes + sizeof "...";
void ShowArgument(const char* argument, char (&shown)[kShownBytes]) {
  size_t length = std::strlen(argument);
  char* at = shown;
  for (size_t k = 0; k < length && k < static_cast<size_t>(kShownArgumentBytes); ++k) {
    unsigned char c = static_cast<unsigned char>(argument[k]);
    if (c < 0x20 || c > 0x7E || c == '\\') {
      at += std::snprintf(at, 5, "\\x%02X", c);
    } else {
      *at++ = static_cast<char>(c);
    }
  }
  std::strcpy(at, length > static_cast<size_t>(kShownArgumentBytes) ? "..." : "");
}

// Measures until the quit key: the program's work when started without arguments.
int Measure() {
  ScreenSize size = GetScreenSize();
  Print("wx:%d,wy:%d\n", size.width, size.height);
  Magnifier magnifier = OpenMagnifier();
  if (magnifier.window == nullptr) {
    // Nothing was measured: ending with status 0 would report a failure as success.
    PrintError("rangemeter: the magnifier window could not be created");
    return 1;
  }
  int lastRange = -1;  // no range can be -1, so the first one is always printed
  bool followCursor = true;
  bool cursorRead = false;
  POINT samplePoint = {0, 0};
  Print("\n\nq: quit\n");

  for (;;) {
    if (PollKey()) {
      int key = ReadKey();
      if (key == kQuitKey) {
        break;
      }
      if (key == kFreezeKey) {
        followCursor = !followCursor;
      }
    }
    // A spot frozen before the cursor was ever read stays where the cursor is at the first pass.
    if (followCursor || !cursorRead) {
      samplePoint = ReadCursor();
      cursorRead = true;
    }
    int x0 = samplePoint.x - kSpotOffset;
    int y0 = samplePoint.y - kSpotOffset;
    int range = CopyAndMeasure(magnifier, x0, y0);
    if (PollRedraw() || range != lastRange) {
      Print("%4d\r", range);
    }
    lastRange = range;
    Pause(kPassPauseMs);
  }
  // Readings that could not be written are a failure, not a success.
  return FinishOutput() ? 0 : 1;
}

// One line naming the argument and what is wrong with it; the status of a usage error.
int UsageError(const char* what, const char* argument) {
  char shown[kShownBytes];
  ShowArgument(argument, shown);
  char line[kShownBytes + 64];
  std::snprintf(line, sizeof line, "rangemeter: %s '%s'; try 'rangemeter --help'", what, shown);
  PrintError(line);
  return 2;
}

}  // namespace

int CopyAndMeasure(Magnifier magnifier, int x0, int y0) {
  return CopyAndMeasure(magnifier, x0, y0,
                        [&magnifier](int x, int y) { return ReadPixel(magnifier.screen, x, y); });
}

int RunMeter(int argc, const char* const argv[]) {
  // Read as POSIX tools read theirs: "--" ends the options, and what follows it, or any argument
  // that does not start with '-', is an operand, of which the program takes none. The first
  // argument that is not understood is named; it is outside input, so only ever shown as data,
  // escaped.
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  for (int k = 1; k < argc; ++k) {
    const char* argument = argv[k];
    bool option = !optionsEnded && argument[0] == '-' && argument[1] != '\0';
    if (option && std::strcmp(argument, "--") == 0) {
      optionsEnded = true;
    } else if (option && std::strcmp(argument, "--help") == 0) {
      help = true;
    } else if (option && std::strcmp(argument, "--version") == 0) {
      version = true;
    } else {
      return UsageError(option ? "unknown option" : "unexpected argument", argument);
    }
  }
  if (help && version) {
    PrintError("rangemeter: --help and --version cannot be given together");
    return 2;
  }
  if (help) {
    return PrintAnswer(HelpText()) ? 0 : 1;
  }
  if (version) {
    return PrintAnswer(kVersion) ? 0 : 1;
  }
  return Measure();
}

}  // namespace rangemeter
