#pragma once
// What the advisor benchmarks share: the numpy baseline, run once per benchmark under Debian's
// Python (it prints its time in microseconds and the largest relative difference to our values,
// then whatever else a benchmark wants to report),
// and the best mean of five equal runs of our own times, taken as numpy's time is.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace oxmira::bench {

inline std::string pyList(const std::vector<double>& v) {
  std::string out = "[";
  for (const double x : v) out += fmt::format("{:.17g},", x);
  return out + "]";
}

struct NumpyResult {
  double micros = 0;
  double maxRelDiff = std::numeric_limits<double>::quiet_NaN();
  // Further numbers the script printed after those two.
  std::vector<double> extra;
};

inline NumpyResult runNumpy(const std::string& script) {
  const std::string command = "/usr/bin/python3 -c '" + script + "'";
  NumpyResult result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return result;
  char buffer[256];
  std::string output;
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  std::istringstream in(output);
  in >> result.micros >> result.maxRelDiff;
  for (double x = 0; in >> x;) result.extra.push_back(x);
  return result;
}

// Counters ours_us, numpy_us, ratio and max_rel_diff from the per-iteration times.
inline void reportAgainstNumpy(benchmark::State& state, const std::vector<double>& micros, const NumpyResult& numpy) {
  const size_t perRun = std::max<size_t>(micros.size() / 5, 1);
  double ours = std::numeric_limits<double>::infinity();
  for (size_t first = 0; first + perRun <= micros.size(); first += perRun) {
    ours = std::min(ours, std::accumulate(micros.begin() + static_cast<std::ptrdiff_t>(first),
                                          micros.begin() + static_cast<std::ptrdiff_t>(first + perRun), 0.0) /
                              static_cast<double>(perRun));
  }
  state.counters["ours_us"] = ours;
  if (numpy.micros > 0) {
    state.counters["numpy_us"] = numpy.micros;
    state.counters["ratio"] = ours / numpy.micros;
    state.counters["max_rel_diff"] = numpy.maxRelDiff;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
}

}  // namespace oxmira::bench
