/*
 * Predicts the frequencies a demodulator will see at each grid point, and from them how wide its
 * filter may be without reaching neighbouring points. The prediction starts from the device's
 * present state and replays the grid sequence on two running values, the oscillator and center
 * frequencies. The bandwidth limits then come from sorting the demodulation frequencies, merging
 * equal ones and dividing the gaps between neighbours, narrowest first. The results are in grid
 * order, so the same index serves both.
 */
#include "modules/sweeper/demodulator_frequencies.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "device/types/device_serial.h"
#include "device/types/device_type.h"
#include "modules/sweeper/relative_path.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/pather.h"

namespace oxmira::detail {

namespace {

// Marks a side without a limit. Subtracted from a gap it gives a hugely negative number, so an
// unset limit loses to half the gap in the maxima below.
constexpr double kUnlimited = std::numeric_limits<double>::max();

double readDeviceDouble(ClientSession& session, const DeviceSerial& device, const RelativePath& path) {
  return session.getDouble(NodePath(makeAbsolutePath(device.toStringLowerCase(), path.toString())));
}

// One distinct demodulation frequency, the distances free towards its neighbours and the points that share
// it.
struct UniquePoint {
  double frequency;
  double leftLimit = kUnlimited;
  double rightLimit = kUnlimited;
  std::vector<size_t> gridIndices;
};

// The gap between two neighbouring distinct frequencies; left and right are indices into the
// ascending list of unique points, not grid indices.
struct Interval {
  double gap;
  size_t left;
  size_t right;
};

}  // namespace

NodePath makeDemodNodePath(const DeviceSerial& device, size_t index, const std::string& leaf) {
  Pather pather("device", device.toStringLowerCase());
  pather.arg("demod", index);
  return NodePath(pather.expandPartial("/$device$/demods/$demod$/" + leaf));
}

std::vector<DemodulatorFrequencies> getDemodulatorFrequencies(const DeviceSerial& device, size_t index,
                                                              const GridSequence& sequence,
                                                              const DeviceType& type,
                                                              ClientSession& session) {
  const int64_t harmonic = session.getInt(makeDemodNodePath(device, index, "harmonic"));
  const int64_t oscillator = session.getInt(makeDemodNodePath(device, index, "oscselect"));
  const int64_t input = session.getInt(makeDemodNodePath(device, index, "adcselect"));

  double f = readDeviceDouble(session, device, OscillatorFrequencyPath::make(std::to_string(oscillator)));
  double c = 0.0;
  // The center frequency stays 0 unless the input is one of these two and its RF path is switched
  // on.
  if (type.code() == DeviceTypeCode::Kvten && (input == 0 || input == 1)) {
    const std::string channel = std::to_string(input);
    const NodePath rfPath(makeAbsolutePath(device.toStringLowerCase(),
                                           RfModePath::make(RfModePath::Signal::Inputs, channel).toString()));
    if (session.getInt(rfPath) != 0) {
      c = readDeviceDouble(session, device, CenterFrequencyPath::make(channel));
    }
  }

  std::vector<DemodulatorFrequencies> result;
  result.reserve(sequence.size());
  // A step needs to hold only what changes: f and c keep their values from the previous step, or
  // from the device before the first one.
  for (const GridStep& step : sequence) {
    for (const auto& [path, value] : step) {
      if (const auto osc = OscillatorFrequencyPath::match(path)) {
        // Sweeps may set several oscillators; only the one this demodulator uses counts.
        if (static_cast<int64_t>(*osc) == oscillator) {
          f = std::get<double>(value);
        }
      } else if (const auto synthesizer = CenterFrequencyPath::match(path)) {
        if (static_cast<int64_t>(*synthesizer) == input) {
          c = std::get<double>(value);
        }
      } else if (RfModePath::match(path)) {
        if (std::get<int64_t>(value) == 0) {
          c = 0.0;
        }
      }
    }
    // Recorded once the whole step is applied, so the order of settings on different nodes within
    // a step does not matter for f. An oscillator at 10 MHz with harmonic 2 and center frequency 1
    // GHz gives 1.02 GHz.
    result.push_back({f, f * static_cast<double>(harmonic) + c, c});
  }
  return result;
}

std::vector<double> getMaxNonOverlappingBandwidths(const std::vector<DemodulatorFrequencies>& frequencies) {
  std::vector<double> result(frequencies.size(), kUnlimited);
  // Grid indices of the points with a frequency, by frequency; equal frequencies keep their grid order.
  std::vector<size_t> sorted;
  for (size_t i = 0; i < frequencies.size(); ++i) {
    // NaN has no place in an ordering and would break the sort's requirements; such points keep
    // the unlimited default.
    if (!std::isnan(frequencies[i].demodulationFrequency)) {
      sorted.push_back(i);
    }
  }
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    return frequencies[a].demodulationFrequency < frequencies[b].demodulationFrequency;
  });

  std::vector<UniquePoint> unique;
  for (size_t i : sorted) {
    const double frequency = frequencies[i].demodulationFrequency;
    // Merging equal frequencies avoids gaps of zero, which would force the bandwidth of repeated
    // points to 0. The comparison is with the first frequency of the group.
    if (unique.empty() || !almostEqual(frequency, unique.back().frequency)) {
      unique.push_back(UniquePoint{frequency, kUnlimited, kUnlimited, {}});
    }
    unique.back().gridIndices.push_back(i);
  }
  // Without two distinct frequencies there is no gap to share; returning here also keeps the
  // size() - 1 below from wrapping on an empty list.
  if (unique.size() < 2) {
    return result;
  }

  std::vector<Interval> intervals;
  intervals.reserve(unique.size() - 1);
  for (size_t j = 0; j + 1 < unique.size(); ++j) {
    intervals.push_back(Interval{unique[j + 1].frequency - unique[j].frequency, j, j + 1});
  }
  // Narrow gaps go first so that a point they confine leaves the rest of its wider gap to the
  // other neighbour.
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& a, const Interval& b) { return a.gap < b.gap; });
  for (const Interval& interval : intervals) {
    UniquePoint& left = unique[interval.left];
    UniquePoint& right = unique[interval.right];
    const double g = interval.gap;
    // For 100, 110 and 200 Hz the gap of 10 is split 5 and 5. In the gap of 90, the point at 110
    // is already held to 5 on its other side, so 200 gets max(45, 90 - 5) = 85. The results are 5,
    // 5 and 85 Hz.
    left.rightLimit = std::max(g / 2.0, g - right.rightLimit);
    right.leftLimit = std::max(g / 2.0, g - left.leftLimit);
  }

  for (const UniquePoint& point : unique) {
    for (size_t i : point.gridIndices) {
      // The tighter side decides, as a filter is symmetric about its frequency. The outermost
      // points have one unlimited side, so their only gap counts.
      result[i] = std::min(point.leftLimit, point.rightLimit);
    }
  }
  return result;
}

}  // namespace oxmira::detail
