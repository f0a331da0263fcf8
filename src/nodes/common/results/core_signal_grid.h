#pragma once
// One grid of named signals over common columns: the element of the nodes into which the data
// acquisition results are converted before they are written to files. Each signal holds one
// value per column; `index` holds the timestamp of each column, so signal value i belongs to
// index[i].
//
// A grid is a whole record: containers copy, place and drop it as one element and never
// average or interpolate it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace oxmira {

struct CoreSignalGrid {
  // Time position of the whole grid, in device clock ticks.
  uint64_t timestamp = 0;
  // Named double signals, ordered by name.
  std::map<std::string, std::vector<double>> signals;
  // One timestamp per column.
  std::vector<uint64_t> index;

  bool operator==(const CoreSignalGrid&) const = default;
};

// Grid rules of a whole record: a grid point takes the earlier neighbour unchanged, with its own
// timestamp; averaging drops the sample.
inline CoreSignalGrid interpolateGrid(const CoreSignalGrid& before, const CoreSignalGrid& /*after*/,
                                      uint64_t /*at*/, bool /*linear*/) {
  return before;
}

inline void averageSample(CoreSignalGrid& /*mean*/, CoreSignalGrid /*sample*/, size_t /*count*/) {}

// A grid has no single numeric signal.
inline double selectSignal(const CoreSignalGrid& /*grid*/, size_t /*signal*/) {
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace oxmira
