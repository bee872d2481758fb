// The measurement's own cost: one spot held in memory, read through an inlined read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "meter/range.h"

namespace rangemeter {
namespace {

void BM_MeasureRegionRange(benchmark::State& state) {
  std::vector<COLORREF> spot(kSpotSide * kSpotSide);
  std::uint32_t seed = 12345;
  for (COLORREF& pixel : spot) {
    seed = seed * 1664525u + 1013904223u;
    pixel = seed >> 8;
  }
  const COLORREF* pixels = spot.data();
  for (auto _ : state) {
    int x0 = 0;
    benchmark::DoNotOptimize(x0);
    int range = MeasureRegionRange(
        x0, 0, [pixels, x0](int x, int y) { return pixels[y * kSpotSide + (x - x0)]; });
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_MeasureRegionRange);

}  // namespace
}  // namespace rangemeter
