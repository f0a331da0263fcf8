#pragma once
// What the CPU-per-call benchmarks of this folder measure: process CPU (every thread's) beside wall time.

#include <time.h>

#include <algorithm>
#include <vector>

namespace oxmira::bench {

// Process CPU seconds so far (every thread: the caller's and the loop's).
inline double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and process CPU seconds per call of a run of calls.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

inline double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace oxmira::bench
