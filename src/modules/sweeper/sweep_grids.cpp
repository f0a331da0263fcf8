/*
 * Computes the values of a sweep, puts them into scan order and translates them into node writes.
 * The grid makers return plain vectors that can be fed into one another; `makeSweeperGridSequence`
 * then turns the final order into one step per value. A multiband node takes a detour: each value
 * is split by the band table, and a builder compares neighbouring points to write only the mode
 * and center changes that are needed. Those steps build on the settings left by earlier ones, so
 * they must be applied in sequence.
 */
#include "modules/sweeper/sweep_grids.h"

#include <algorithm>
#include <deque>
#include <sstream>

#include "errors/exception.h"
#include "utils/numbers.h"

namespace oxmira::detail {

namespace {

void checkValidNumPoints(size_t n) {
  if (n < 2) {
    throwWithLocation(VXAPIException("At least two samples must be recorded in a sweep."));
  }
}

template <typename Range>
std::vector<double> toVector(Range&& range, size_t n) {
  std::vector<double> values;
  values.reserve(n);
  for (const double value : range) {
    values.push_back(value);
  }
  return values;
}

// The character after the first `key` in the grid node: the index of a multiband grid node.
std::string indexAfter(const std::string& gridNode, const std::string& key) {
  // A missing key, or one with nothing behind it, gives an empty index.
  const auto position = gridNode.find(key);
  if (position == std::string::npos || position + key.size() >= gridNode.size()) {
    return {};
  }
  return gridNode.substr(position + key.size(), 1);
}

// Builds the steps of a multiband sweep; the mode (baseband or RF) decides what a band change writes.
class MultibandSweeperGridBuilder {
 public:
  explicit MultibandSweeperGridBuilder(const std::string& gridNode)
      : centerPath_(CenterFrequencyPath::make(indexAfter(gridNode, "sigins/"))),
        oscillatorPath_(OscillatorFrequencyPath::make(indexAfter(gridNode, "oscs/"))),
        outputPath_(RfModePath::make(RfModePath::Signal::Outputs, indexAfter(gridNode, "sigins/"))),
        inputPath_(RfModePath::make(RfModePath::Signal::Inputs, indexAfter(gridNode, "sigins/"))) {}

  // Needs at least one point and can be used once, as the steps are moved out at the end. The
  // first step writes mode, center and offset in full because the device's state is not known;
  // later steps write the offset and, on a band change, what differs.
  GridSequence build(const std::vector<AbsoluteAndRelative>& points) {
    steps_.emplace_back();
    enterMode(!almostEqual(points.front().absolute, 0.0));
    setAbsolute(points.front().absolute);
    setRelative(points.front().relative);
    for (size_t i = 1; i < points.size(); ++i) {
      steps_.emplace_back();
      if (!floatEqual(points[i].absolute, points[i - 1].absolute)) {
        switchMode(points[i].absolute);
        setAbsolute(points[i].absolute);
      }
      setRelative(points[i].relative);
    }
    return std::move(steps_);
  }

 private:
  void enterMode(bool rf) {
    rf_ = rf;
    const int64_t value = rf ? 1 : 0;
    steps_.back().emplace_back(outputPath_, value);
    steps_.back().emplace_back(inputPath_, value);
  }
  void switchMode(double absolute) {
    const bool rf = !almostEqual(absolute, 0.0);
    // Going from one RF band to another leaves the mode alone, so only the center frequency is
    // written.
    if (rf != rf_) {
      enterMode(rf);
    }
  }
  void setAbsolute(double value) {
    // The baseband has no center frequency to set; there the offset is the whole frequency.
    if (rf_) {
      steps_.back().emplace_back(centerPath_, value);
    }
  }
  void setRelative(double value) { steps_.back().emplace_back(oscillatorPath_, value); }

  RelativePath centerPath_;
  RelativePath oscillatorPath_;
  RelativePath outputPath_;
  RelativePath inputPath_;
  GridSequence steps_;
  bool rf_ = false;
};

// Builds adjoining bands in ascending order, as the search in `splitToAbsoluteAndRelative`
// requires. The tiny excess of `kTop` over 8.5e9 keeps an end point with a small rounding error
// inside the last band.
std::vector<KvtenBand> buildKvtenBands() {
  constexpr double kTop = 8500000000.001;
  std::vector<KvtenBand> bands{{0.0, 8e8, 0.0}};
  double lower = 8e8;
  while (lower < 2.2e9) {
    // Up to 2.2 GHz the center lies above the band, so offsets are negative. From 8e8 the center
    // is 1e9 and the upper edge 9.9e8; the next band runs to 1.09e9 around 1.1e9.
    const double center = std::floor((lower + 2e8) / 1e8) * 1e8;
    const double upper = std::min(center - 1e7, 2.2e9);
    bands.push_back({lower, upper, center});
    lower = upper;
  }
  while (lower <= 8e9) {
    // From here the center lies below the band. Taking off 1e7 makes an exact multiple of 1e8
    // round down to the previous one: 2.2e9 gives center 2.1e9 and upper edge 2.3e9.
    const double center = std::floor((lower - 1e7) / 1e8) * 1e8;
    const double upper = std::min(center + 2e8, kTop);
    bands.push_back({lower, upper, center});
    lower = upper;
  }
  if (lower < kTop) {
    bands.push_back({lower, kTop, 8e9});
  }
  return bands;
}

}  // namespace

std::vector<double> makeLinearGrid(double start, double stop, size_t n) {
  checkValidNumPoints(n);
  return toVector(linspace(start, stop, n), n);
}

std::vector<double> makeLogarithmicGrid(double start, double stop, size_t n) {
  checkValidNumPoints(n);
  if (start < 0 || stop < 0) {
    throwWithLocation(VXAPIException("For negative grid values only linear sweeps are supported."));
  }
  // Zero passes the check above but has no logarithm, so both ends are raised to small positive
  // values.
  return toVector(logspace(std::max(start, 1e-15), std::max(stop, 1e-12), n), n);
}

std::vector<double> makeReverseGrid(std::vector<double> grid) {
  std::reverse(grid.begin(), grid.end());
  return grid;
}

std::vector<double> makeBidirectionalGrid(std::vector<double> grid) {
  // For an empty grid the sizes below would wrap around.
  if (grid.empty()) {
    return grid;
  }
  grid.reserve(2 * grid.size() - 1);
  // Starts at the last but one value, so the turning point appears once: 1, 2, 3 becomes 1, 2, 3,
  // 2, 1.
  for (size_t i = grid.size() - 1; i-- > 0;) {
    grid.push_back(grid[i]);
  }
  return grid;
}

std::vector<double> makeBinaryGrid(const std::vector<double>& grid) {
  const size_t n = grid.size();
  if (n < 3) {
    return grid;
  }
  std::vector<double> result{grid.front(), grid.back()};
  result.reserve(n);
  // Spans as (first position, length).
  std::deque<std::pair<size_t, size_t>> spans{{1, n - 2}};
  // The queue is worked first in, first out, so all spans of one level come before their halves.
  // Seven values are visited at positions 0, 6, 3, 1, 4, 2, 5. Empty spans are not queued, which
  // keeps `length - 1` from wrapping.
  while (!spans.empty()) {
    const auto [first, length] = spans.front();
    spans.pop_front();
    const size_t mid = (length - 1) / 2;
    result.push_back(grid[first + mid]);
    if (length - 1 >= 2) {
      spans.emplace_back(first, mid);
    }
    if (length - mid - 1 != 0) {
      spans.emplace_back(first + mid + 1, length - mid - 1);
    }
  }
  return result;
}

GridSequence makeSweeperGridSequence(const std::vector<double>& grid, const std::string& gridNode,
                                     const std::vector<KvtenBand>& bands) {
  const RelativePath node(gridNode);
  if (SiginsOscsFrequencyPair::match(node)) {
    return makeMultibandGridSequence(splitToAbsoluteAndRelative(grid, bands), gridNode);
  }
  GridSequence sequence;
  sequence.reserve(grid.size());
  for (const double value : grid) {
    sequence.push_back({{node, value}});
  }
  return sequence;
}

GridSequence makeMultibandGridSequence(const std::vector<AbsoluteAndRelative>& points, const std::string& gridNode) {
  if (points.empty()) {
    return {};
  }
  return MultibandSweeperGridBuilder(gridNode).build(points);
}

std::vector<AbsoluteAndRelative> splitToAbsoluteAndRelative(const std::vector<double>& grid,
                                                            const std::vector<KvtenBand>& bands) {
  std::vector<AbsoluteAndRelative> result;
  result.reserve(grid.size());
  for (const double f : grid) {
    // A frequency on an edge belongs to the lower band: 8e8 stays in baseband, while 1.05e9 gives
    // center 1.1e9 and offset -5e7. The lower edges are not tested.
    const auto band = std::lower_bound(bands.begin(), bands.end(), f,
                                       [](const KvtenBand& b, double value) { return b.upper < value; });
    if (band == bands.end()) {
      std::ostringstream message;
      message << "Sweep frequency " << f << " Hz is above the highest band.";
      throwWithLocation(VXAPIException(message.str()));
    }
    result.push_back({band->centerFrequency, f - band->centerFrequency});
  }
  return result;
}

const std::vector<KvtenBand>& getKvtenBands() {
  static const std::vector<KvtenBand> bands = buildKvtenBands();
  return bands;
}

}  // namespace oxmira::detail
