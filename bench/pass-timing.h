// The clock and the summary that the Linux pass benches share.
#ifndef RANGEMETER_BENCH_PASS_TIMING_H_
#define RANGEMETER_BENCH_PASS_TIMING_H_

#include <algorithm>
#include <chrono>
#include <vector>

namespace rangemeter {

/// The median and the 90th percentile of a run's pass times, in microseconds.
struct Figures {
  double median;
  double p90;
};

/// Now on a steady clock, in microseconds.
inline double Now() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// The figures of these pass times.
inline Figures Summarise(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}

/// The figures of that many passes, pass(k) for k from 0, each timed alone. The measured spot's
/// readings are kept, so that no pass is optimised away.
template <typename Pass>
Figures TimePasses(int passes, Pass pass) {
  std::vector<double> micros;
  volatile int sink = 0;
  for (int k = 0; k < passes; ++k) {
    double start = Now();
    sink = sink + pass(k);
    micros.push_back(Now() - start);
  }
  return Summarise(micros);
}

}  // namespace rangemeter

#endif  // RANGEMETER_BENCH_PASS_TIMING_H_
