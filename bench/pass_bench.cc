// The cost of one pass of the loop on the real desktop, without its pause: the enlarged copy of
// the spot around the cursor plus its 4096 single-pixel reads. Prints figures; asserts nothing.
#ifndef NOMINMAX
#define NOMINMAX  // windows.h would otherwise define min and max macros
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "desktop/desktop.h"
#include "meter/constants.h"
#include "meter/meter.h"

namespace {

constexpr int kPasses = 40;

double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1e6 /
         static_cast<double>(frequency.QuadPart);
}

void PrintFigures(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double time : times) {
    sum += time;
  }
  std::printf("%-22s median %9.1f us  mean %9.1f us  min %9.1f us  max %9.1f us\n", name,
              times[times.size() / 2], sum / static_cast<double>(times.size()), times.front(),
              times.back());
}

}  // namespace

int main() {
  rangemeter::Magnifier magnifier = rangemeter::OpenMagnifier();
  if (magnifier.window == nullptr) {
    std::fprintf(stderr, "pass_bench: the magnifier window could not be created\n");
    return 1;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> copies, reads, passes;
  int range = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    LARGE_INTEGER start, copied, measured;
    QueryPerformanceCounter(&start);
    rangemeter::POINT cursor = rangemeter::ReadCursor();
    int x0 = cursor.x - rangemeter::kSpotOffset;
    int y0 = cursor.y - rangemeter::kSpotOffset;
    bool first = true;
    range = rangemeter::CopyAndMeasure(magnifier, x0, y0, [&](int x, int y) {
      if (first) {
        QueryPerformanceCounter(&copied);  // the copy is done once the first pixel is read
        first = false;
      }
      return rangemeter::ReadPixel(magnifier.screen, x, y);
    });
    QueryPerformanceCounter(&measured);
    copies.push_back(Microseconds(start, copied, frequency));
    reads.push_back(Microseconds(copied, measured, frequency));
    passes.push_back(Microseconds(start, measured, frequency));
  }
  std::printf("%d passes without the pause, last range %d\n", kPasses, range);
  PrintFigures("cursor + copy", copies);
  PrintFigures("4096 pixel reads", reads);
  PrintFigures("whole pass", passes);
  std::sort(reads.begin(), reads.end());
  std::printf("one pixel read         median %9.2f us\n",
              reads[reads.size() / 2] / (rangemeter::kSpotSide * rangemeter::kSpotSide));
  return 0;
}
