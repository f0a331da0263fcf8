#pragma once
// The points at which a sweep measures. The grid builders make the sweep values from start, stop and the
// number of points on a linear or logarithmic scale and reorder them for reverse, bidirectional and binary
// scans; the grid sequence turns the values into the node settings of each point. For the multiband grid
// node of the KVTEN model a value is split into a band's center frequency and an offset, and the settings
// switch input and output between baseband and RF mode when the band changes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "modules/sweeper/relative_path.h"

namespace oxmira {

// n values computed on demand from their index by `value(i)`: a forward range that holds no values. Written
// by hand because clang 14 cannot compile the standard library's range adaptors of GCC 12.
template <typename ValueOf>
class IndexedValues {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = double;

    iterator() = default;
    iterator(const IndexedValues* owner, size_t index) : owner_(owner), index_(index) {}
    double operator*() const { return owner_->value_(index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }
    bool operator!=(const iterator& other) const { return index_ != other.index_; }

   private:
    const IndexedValues* owner_ = nullptr;
    size_t index_ = 0;
  };

  IndexedValues(size_t n, ValueOf value) : n_(n), value_(std::move(value)) {}
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, n_); }
  size_t size() const { return n_; }

 private:
  size_t n_;
  ValueOf value_;
};

// n values from a to b in equal steps, evaluated lazily: a + i * step for i < n - 1, then b exactly; a alone
// for n = 1.
inline auto linspace(double a, double b, size_t n) {
  const double step = n > 1 ? (b - a) / static_cast<double>(n - 1) : 0.0;
  return IndexedValues(n, [a, b, n, step](size_t i) {
    return n > 1 && i + 1 == n ? b : static_cast<double>(i) * step + a;
  });
}

// n values from a to b in equal steps of their logarithm, evaluated lazily: a and b exactly, a power of
// ten in between.
inline auto logspace(double a, double b, size_t n) {
  const double logA = std::log10(a);
  const double step = n > 1 ? (std::log10(b) - logA) / static_cast<double>(n - 1) : 0.0;
  return IndexedValues(n, [a, b, n, logA, step](size_t i) {
    if (i == 0) {
      return a;
    }
    return i + 1 == n ? b : std::pow(10.0, static_cast<double>(i) * step + logA);
  });
}

namespace detail {

// One frequency band of the KVTEN input, in Hz: frequencies up to `upper` are measured around
// `centerFrequency` (0 for the baseband band).
struct KvtenBand {
  double lower;
  double upper;
  double centerFrequency;
};

// A sweep frequency as the band's center frequency and the offset from it.
struct AbsoluteAndRelative {
  double absolute;
  double relative;
};

using NodeSettingValue = std::variant<int64_t, double>;
using NodeSetting = std::pair<RelativePath, NodeSettingValue>;
// The settings of one grid point.
using GridStep = std::vector<NodeSetting>;
using GridSequence = std::vector<GridStep>;

// VXAPIException "At least two samples must be recorded in a sweep." for fewer than 2 points.
std::vector<double> makeLinearGrid(double start, double stop, size_t n);
// Also VXAPIException "For negative grid values only linear sweeps are supported." for a negative start or
// stop; start is raised to at least 1e-15, stop to at least 1e-12.
std::vector<double> makeLogarithmicGrid(double start, double stop, size_t n);
std::vector<double> makeReverseGrid(std::vector<double> grid);
// Forward and back again: x0 ... x(n-1) ... x0, 2n - 1 values.
std::vector<double> makeBidirectionalGrid(std::vector<double> grid);
// First and last value, then the middles of ever finer halves (the lower middle first).
std::vector<double> makeBinaryGrid(const std::vector<double>& grid);

// One step per grid value setting the grid node; the multiband grid node gets the multiband sequence.
GridSequence makeSweeperGridSequence(const std::vector<double>& grid, const std::string& gridNode,
                                     const std::vector<KvtenBand>& bands);
// At least one point. The band changes switch the RF paths and set the center frequency.
GridSequence makeMultibandGridSequence(const std::vector<AbsoluteAndRelative>& points, const std::string& gridNode);
// Each frequency in the first band whose upper edge is not below it. VXAPIException "Sweep frequency <f> Hz
// is above the highest band." for a frequency beyond the last band.
std::vector<AbsoluteAndRelative> splitToAbsoluteAndRelative(const std::vector<double>& grid,
                                                            const std::vector<KvtenBand>& bands);
// The 75 bands of the KVTEN input, built once.
const std::vector<KvtenBand>& getKvtenBands();

}  // namespace detail
}  // namespace oxmira
