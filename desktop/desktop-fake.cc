/*
 * Implements the platform operations on one shared in-memory state, so that a run of the loop can
 * be scripted and then checked. Apart from HelpText, the operations add a line to the call log
 * before they answer from that state. Pause moves the script on: it counts the pass, runs the
 * callback and applies the pass limit, which the key functions then turn into a quit. ResetFake
 * must precede the script's settings, as it discards them.
 */
#include "desktop/desktop-fake.h"

#include <cstdarg>
#include <cstdio>

#include "desktop/desktop.h"

namespace rangemeter {

namespace {

FakeDesktop fake;

// Non-null stand-ins for the handles; only their identity matters.
int fakeWindow;
int fakeScreen;

void Record(const std::string& call) { fake.calls.push_back(call); }

}  // namespace

FakeDesktop& Fake() { return fake; }

void ResetFake(int width, int height, COLORREF fill) {
  fake = FakeDesktop();
  fake.screenWidth = width;
  fake.screenHeight = height;
  fake.screen.assign(static_cast<size_t>(width) * static_cast<size_t>(height), fill);
}

void SetFakePixel(int x, int y, COLORREF color) {
  fake.screen[static_cast<size_t>(y) * static_cast<size_t>(fake.screenWidth) +
              static_cast<size_t>(x)] = color;
}

void FillFakeSpot(int x0, int y0, COLORREF color) {
  for (int y = y0; y < y0 + kSpotSide; ++y) {
    for (int x = x0; x < x0 + kSpotSide; ++x) {
      SetFakePixel(x, y, color);
    }
  }
}

const char* HelpText() {
  return "Usage: rangemeter [--help | --version]\nThe scripted desktop's help.\n";
}

ScreenSize GetScreenSize() {
  Record("GetScreenSize");
  return {fake.screenWidth, fake.screenHeight};
}

// Text past 255 characters is cut, in the log and in the output alike. outputFails has no effect
// here; for readings it shows in FinishOutput.
void Print(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Record(std::string("Print ") + text);
  fake.out += text;
}

bool PrintAnswer(const char* text) {
  Record(std::string("PrintAnswer ") + text);
  if (fake.outputFails) {
    PrintError("rangemeter: cannot write to standard output: No space left on device");
    return false;
  }
  fake.out += text;
  return true;
}

void PrintError(const char* line) {
  Record(std::string("PrintError ") + line);
  fake.err += line;
  fake.err += '\n';
}

Magnifier OpenMagnifier() {
  Record("OpenMagnifier");
  // Only the null window tells of the failure; the screen handle is set all the same.
  if (fake.windowFails) {
    return {nullptr, &fakeScreen};
  }
  return {&fakeWindow, &fakeScreen};
}

bool PollKey() {
  Record("PollKey");
  return fake.passLimitHit || !fake.keys.empty();
}

int ReadKey() {
  Record("ReadKey");
  // Checked before the queue, so that keys still waiting cannot put off the quit.
  if (fake.passLimitHit) {
    return kQuitKey;
  }
  if (fake.keys.empty()) {
    return -1;  // the real console would block here; the loop must never ask
  }
  int key = fake.keys.front();
  fake.keys.pop_front();
  return key;
}

bool PollRedraw() {
  Record("PollRedraw");
  bool due = fake.redrawDue;
  fake.redrawDue = false;
  return due;
}

POINT ReadCursor() {
  Record("ReadCursor");
  return fake.cursor;
}

void CopyEnlarged(Magnifier magnifier, int x0, int y0) {
  // A wrong handle adds a word, as in "CopyEnlarged bad-window 668 468", so a comparison with the
  // expected line fails.
  Record(std::string("CopyEnlarged") + (magnifier.window == &fakeWindow ? "" : " bad-window") +
         (magnifier.screen == &fakeScreen ? "" : " bad-screen") + " " + std::to_string(x0) + " " +
         std::to_string(y0));
}

COLORREF ReadPixel(void* screen, int x, int y) {
  Record(std::string("ReadPixel") + (screen == &fakeScreen ? "" : " bad-screen") + " " +
         std::to_string(x) + " " + std::to_string(y));
  if (x < 0 || y < 0 || x >= fake.screenWidth || y >= fake.screenHeight) {
    return kInvalidColor;
  }
  return fake.screen[static_cast<size_t>(y) * static_cast<size_t>(fake.screenWidth) +
                     static_cast<size_t>(x)];
}

void Pause(int milliseconds) {
  Record("Pause " + std::to_string(milliseconds));
  // The callback gets the count before this pause: with passLimit 50, the 50th pause passes 49,
  // then sets the flag.
  int pass = fake.passes++;
  if (fake.betweenPasses) {
    fake.betweenPasses(pass);
  }
  if (fake.passes >= fake.passLimit) {
    fake.passLimitHit = true;
  }
}

bool FinishOutput() {
  Record("FinishOutput");
  if (fake.outputFails) {
    PrintError("rangemeter: cannot write the readings: No space left on device");
    return false;
  }
  return true;
}

}  // namespace rangemeter
