/*
 * Builds the signals of a sweep result, fills them one sweep point at a time and reworks finished
 * signals in place. The result type picks the name tables from which the constructor creates the
 * vectors; assignNodeStatistics() then sends the statistics through a visitor that writes one
 * index of each matching signal. The visitor composes signal names from strings, so the tables and
 * the visitor must agree, and the wave's type must fit the statistics kind, as
 * makeCoreSweeperWave() arranges. Phase unwrapping and reference processing work on whole signals
 * and treat NaN as "no value", which is also what unfilled double entries hold.
 */
#include "nodes/common/instances/core_sweeper_wave.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <boost/math/special_functions/relative_difference.hpp>

#include "errors/exception.h"
#include "nodes/common/instances/wave_signals.h"
#include "nodes/common/node_statistics.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {


using Names = std::vector<std::string>;

// Works on a copy of the first list, so the shared table passed in stays unchanged and its names
// stand first in the result.
Names concatenate(const Names& a, const Names& b) {
  Names result(a);
  result.insert(result.end(), b.begin(), b.end());
  return result;
}

// The enum has a fixed 8-bit base, so a cast can produce values up to 255. The test relies on Pid
// being the largest enumerator: a type added above it is rejected until this bound moves.
void checkResultType(CoreSweeperWave::ResultType type) {
  if (type > CoreSweeperWave::Pid) {
    throwWithLocation(VXAPIException("Unknown type for sweeper wave."));
  }
}

}  // namespace

const Names& sweepParametersSignalStrings() {
  static const Names names{"grid", "bandwidth", "tc", "tcmeas", "settling"};
  return names;
}

const Names& basicDemodDoubleSignalStrings() {
  // Function-local statics make the order of construction right by themselves: the first call here
  // builds the parameter table before this one. The result has 5 + 15 = 20 names, which the
  // demodulator tables below extend to 26 and 21.
  static const Names names =
      concatenate(sweepParametersSignalStrings(),
                  {"x", "xstddev", "xpwr", "y", "ystddev", "ypwr", "r", "rstddev", "rpwr", "phase",
                   "phasestddev", "phasepwr", "frequency", "frequencystddev", "frequencypwr"});
  return names;
}

const Names& demodDoubleSignalStrings() {
  static const Names names =
      concatenate(basicDemodDoubleSignalStrings(),
                  {"auxin0", "auxin0stddev", "auxin0pwr", "auxin1", "auxin1stddev", "auxin1pwr"});
  return names;
}

const Names& kvtDemodDoubleSignalStrings() {
  static const Names names = concatenate(basicDemodDoubleSignalStrings(), {"centerfrequency"});
  return names;
}

const Names& impedanceDoubleSignalStrings() {
  // Nine quantities with three names each plus the five sweep parameters give 32 signals. Each
  // triple is a base name, the base with "stddev" and the base with "pwr", the pattern
  // StatisticsAssigner::assignStatistic() composes.
  static const Names names =
      concatenate(sweepParametersSignalStrings(),
                  {"realz",     "realzstddev",     "realzpwr",     "imagz",  "imagzstddev",  "imagzpwr",
                   "absz",      "abszstddev",      "abszpwr",      "phasez", "phasezstddev", "phasezpwr",
                   "frequency", "frequencystddev", "frequencypwr", "param0", "param0stddev", "param0pwr",
                   "param1",    "param1stddev",    "param1pwr",    "drive",  "drivestddev",  "drivepwr",
                   "bias",      "biasstddev",      "biaspwr"});
  return names;
}

const Names& pidDoubleSignalStrings() {
  static const Names names{"grid",        "bandwidth", "value", "valuestddev", "valuepwr", "shift",
                           "shiftstddev", "shiftpwr",  "error", "errorstddev", "errorpwr"};
  return names;
}

const Names& doubleDoubleSignalStrings() {
  static const Names names{"grid", "bandwidth", "value", "stddev", "pwr"};
  return names;
}

const Names& doubleUint64SignalStrings() {
  static const Names names{"count"};
  return names;
}

const Names& demodUint64SignalString() {
  static const Names names{"count", "settimestamp", "nexttimestamp"};
  return names;
}

const Names& impedanceUint64SignalString() {
  static const Names names{"count", "settimestamp", "nexttimestamp", "flags"};
  return names;
}

const Names& CoreSweeperWave::names(ResultType type, double) {
  checkResultType(type);
  switch (type) {
    case Double:
      return doubleDoubleSignalStrings();
    case Demod:
      return demodDoubleSignalStrings();
    case Impedance:
      return impedanceDoubleSignalStrings();
    case KvtDemod:
      return kvtDemodDoubleSignalStrings();
    case BasicDemod:
      return basicDemodDoubleSignalStrings();
    // Pid leaves the switch and takes the return below, so the function ends in a return on each
    // path.
    case Pid:
      break;
  }
  return pidDoubleSignalStrings();
}

const Names& CoreSweeperWave::names(ResultType type, uint64_t) {
  checkResultType(type);
  switch (type) {
    // These two types get only "count", because the visitor writes no settling or time stamp
    // entries for the statistics kinds that map to them.
    case Double:
    case Pid:
      return doubleUint64SignalStrings();
    case Impedance:
      return impedanceUint64SignalString();
    case Demod:
    case KvtDemod:
    case BasicDemod:
      break;
  }
  return demodUint64SignalString();
}

CoreSweeperWave::CoreSweeperWave(ResultType type, size_t sampleCount, uint8_t flags, uint8_t sweepMode,
                                 uint8_t bandwidthMode) {
  header_.samplecount = sampleCount;
  header_.flags = flags;
  header_.sampleformat = type;
  header_.sweepmode = sweepMode;
  header_.bandwidthmode = bandwidthMode;
  // The sample count must already be in the header, since addDefaultSignals() reads it as the
  // vector length. The two dummy values select the overload of names(); both overloads throw for
  // an unknown type, which ends the construction.
  addDefaultSignals(names(type, double{}), names(type, uint64_t{}));
}

void CoreSweeperWave::addDefaultSignals(const Names& doubleNames, const Names& uint64Names) {
  for (const auto& name : doubleNames) {
    // try_emplace leaves a signal that already exists untouched, both its values and its length,
    // so adding overlapping name lists does not erase data.
    doubles_.try_emplace(name, header_.samplecount, kNaN);
  }
  for (const auto& name : uint64Names) {
    uint64s_.try_emplace(name, header_.samplecount, uint64_t{0});
  }
}

void CoreSweeperWave::insertData(const std::string& name, const std::vector<double>& data) {
  // The vector keeps the length of the data. With a sample count of 4 and 6 inserted values,
  // size() still gives 4 while this signal holds 6, until resize() brings it to the common length.
  doubles_[name] = data;
}

void CoreSweeperWave::insertData(const std::string& name, const std::vector<uint64_t>& data) {
  uint64s_[name] = data;
}

const std::vector<double>& CoreSweeperWave::doubleSignal(const std::string& name) const {
  return detail::wave::findSignal(
      doubles_, name, [this]() -> auto& { return nullDoubleSignal(header_.samplecount); });
}

const std::vector<uint64_t>& CoreSweeperWave::uint64Signal(const std::string& name) const {
  return detail::wave::findSignal(
      uint64s_, name, [this]() -> auto& { return nullUint64Signal(header_.samplecount); });
}

// Goes through each signal in both maps, including those added by insertData() with another
// length, so afterwards they all have `count` entries.
void CoreSweeperWave::resize(size_t count) {
  header_.samplecount = count;
  for (auto& [name, signal] : doubles_) {
    signal.resize(count, kNaN);
  }
  for (auto& [name, signal] : uint64s_) {
    signal.resize(count, 0);
  }
}

void CoreSweeperWave::assign(const std::string& name, double value, size_t index) {
  // A lookup with find() instead of operator[] keeps an unknown name from creating a signal of
  // length zero. The index is checked against this vector's own length, not against the sample
  // count in the header.
  auto found = doubles_.find(name);
  if (found == doubles_.end()) {
    detail::wave::reportMissingSignal(name);
    return;
  }
  found->second.at(index) = value;
}

void CoreSweeperWave::assign(const std::string& name, uint64_t value, size_t index) {
  auto found = uint64s_.find(name);
  if (found == uint64s_.end()) {
    detail::wave::reportMissingSignal(name);
    return;
  }
  found->second.at(index) = value;
}

namespace {

// Writes one sweep point of a wave from the statistics kind it is applied to (through std::visit): the
// sweep parameters first, then mean, standard deviation and power of each quantity, in signal order.
class StatisticsAssigner {
 public:
  // Keeps references to the wave and the parameters, so both must outlive the visit;
  // assignNodeStatistics() uses it only as a temporary within one call.
  StatisticsAssigner(CoreSweeperWave& wave, size_t index, double gridValue,
                     const CoreSweeperWaveParameters& parameters)
      : wave_(wave), index_(index), gridValue_(gridValue), parameters_(parameters) {}

  // The count comes from validSampleSize() for this kind, while the other kinds pass their size().
  // The empty base name is needed because a Double wave names its signals "value", "stddev" and
  // "pwr" without a prefix.
  void operator()(const Statistics& statistics) {
    assignBasicSweepParameters(statistics.validSampleSize());
    assignStatistic(statistics, "");
  }

  void operator()(const DemodStatistics& statistics) {
    assignDemodSweepParameters(statistics.size());
    assignStatistic(statistics.x(), "x");
    assignStatistic(statistics.y(), "y");
    assignStatistic(statistics.r(), "r");
    assignStatistic(statistics.atan(), "phase");
    assignStatistic(statistics.frequency(), "frequency");
    assignStatistic(statistics.auxIn0(), "auxin0");
    assignStatistic(statistics.auxIn1(), "auxin1");
  }

  void operator()(const KvtDemodStatistics& statistics) {
    assignDemodSweepParameters(statistics.size());
    assignStatistic(statistics.x(), "x");
    assignStatistic(statistics.y(), "y");
    assignStatistic(statistics.r(), "r");
    assignStatistic(statistics.atan(), "phase");
    assignStatistic(statistics.frequency(), "frequency");
    // A BasicDemod wave has no "centerfrequency" signal, so a NaN parameter avoids a logged error
    // for each of its points. The parameter's default is 0.0, not NaN: a caller without a center
    // frequency has to set NaN explicitly.
    if (!std::isnan(parameters_.centerfrequency)) {
      wave_.assign("centerfrequency", parameters_.centerfrequency, index_);
    }
  }

  void operator()(const KvtPidStatistics& statistics) {
    assignBasicSweepParameters(statistics.size());
    assignStatistic(statistics.value(), "value");
    assignStatistic(statistics.shift(), "shift");
    assignStatistic(statistics.error(), "error");
  }

  // Boxcar statistics map to the Double type, hence the empty base name; the aux-input overload
  // below follows the same pattern.
  void operator()(const KvtBoxcarStatistics& statistics) {
    assignBasicSweepParameters(statistics.size());
    assignStatistic(statistics.value(), "");
  }

  void operator()(const AuxInStatistics& statistics) {
    assignBasicSweepParameters(statistics.size());
    assignStatistic(statistics.ch0(), "");
  }

  void operator()(const ImpedanceStatistics& statistics) {
    assignDemodSweepParameters(statistics.size());
    assignStatistic(statistics.realz(), "realz");
    assignStatistic(statistics.imagz(), "imagz");
    assignStatistic(statistics.absz(), "absz");
    assignStatistic(statistics.atanz(), "phasez");
    assignStatistic(statistics.frequency(), "frequency");
    assignStatistic(statistics.param0(), "param0");
    assignStatistic(statistics.param1(), "param1");
    assignStatistic(statistics.drive(), "drive");
    assignStatistic(statistics.bias(), "bias");
    // Only the impedance table of unsigned signals contains "flags", so no other overload writes
    // it.
    wave_.assign("flags", statistics.flags(), index_);
  }

 private:
  void assignBasicSweepParameters(uint64_t count) {
    wave_.assign("grid", gridValue_, index_);
    wave_.assign("bandwidth", parameters_.bandwidth, index_);
    // The argument's type selects the map: a uint64_t goes to the unsigned signals, a double to
    // the double signals. A plain int would fit both overloads of assign() equally well and not
    // compile.
    wave_.assign("count", count, index_);
  }

  // For kinds whose wave type includes the full sweep parameter table. The Double and Pid tables
  // lack "tc", "tcmeas" and "settling", so using this for them would log missing signals at each
  // point.
  void assignDemodSweepParameters(uint64_t count) {
    assignBasicSweepParameters(count);
    wave_.assign("tc", parameters_.tc, index_);
    wave_.assign("tcmeas", parameters_.tcmeas, index_);
    wave_.assign("settling", parameters_.settling, index_);
    wave_.assign("settimestamp", parameters_.settimestamp, index_);
    wave_.assign("nexttimestamp", parameters_.nexttimestamp, index_);
  }

  // An empty base name writes "value", "stddev" and "pwr".
  void assignStatistic(const Statistics& statistic, const std::string& base) {
    wave_.assign(base.empty() ? std::string("value") : base, statistic.mean(), index_);
    wave_.assign(base + "stddev", statistic.rms(), index_);
    wave_.assign(base + "pwr", statistic.power(), index_);
  }

  CoreSweeperWave& wave_;
  size_t index_;
  double gridValue_;
  const CoreSweeperWaveParameters& parameters_;
};

CoreSweeperWave::ResultType resultTypeOf(const NodeStatistics& statistics, bool kvtCenterFrequency) {
  using Wave = CoreSweeperWave;
  // The branch is chosen at compile time for each alternative of the variant, and all branches
  // yield the same enum type, as std::visit requires. A kind added to the variant later falls into
  // the last branch and becomes Double without a compile error.
  return std::visit(
      [kvtCenterFrequency]<typename Kind>(const Kind&) {
        if constexpr (std::is_same_v<Kind, DemodStatistics>) {
          return Wave::Demod;
        } else if constexpr (std::is_same_v<Kind, KvtDemodStatistics>) {
          return kvtCenterFrequency ? Wave::KvtDemod : Wave::BasicDemod;
        } else if constexpr (std::is_same_v<Kind, KvtPidStatistics>) {
          return Wave::Pid;
        } else if constexpr (std::is_same_v<Kind, ImpedanceStatistics>) {
          return Wave::Impedance;
        } else {
          // Plain, boxcar and aux-input statistics.
          return Wave::Double;
        }
      },
      statistics.value());
}

}  // namespace

void CoreSweeperWave::assignNodeStatistics(uint64_t timestamp, double gridValue,
                                           const NodeStatistics& statistics,
                                           const CoreSweeperWaveParameters& parameters, size_t index) {
  // Set before the visit, so the time stamp has changed even when an index past the end makes the
  // visit throw. For a Demod wave and demodulator statistics the visit fills all 26 double and 3
  // unsigned signals at this index.
  updateTimestamp(timestamp);
  std::visit(StatisticsAssigner(*this, index, gridValue, parameters), statistics.value());
}

// Only the kind held by the statistics matters here; none of their values enter the new wave,
// whose points are still to be filled.
CoreSweeperWave makeCoreSweeperWave(const NodeStatistics& statistics, size_t sampleCount, uint8_t flags,
                                    uint8_t sweepMode, uint8_t bandwidthMode, bool kvtCenterFrequency) {
  return CoreSweeperWave(resultTypeOf(statistics, kvtCenterFrequency), sampleCount, flags, sweepMode,
                         bandwidthMode);
}

void CoreSweeperWave::phaseUnwrap(const std::string& name) {
  auto found = doubles_.find(name);
  if (found == doubles_.end()) {
    detail::wave::reportMissingSignal(name);
    return;
  }
  constexpr double twoPi = 2 * std::numbers::pi;
  double offset = 0;
  // Starting from 0 guarantees that the first valid entry causes no jump, since a wrapped value
  // lies within -pi to pi. It therefore fixes the branch that the later entries follow.
  double previous = 0;
  for (double& entry : found->second) {
    // Because a NaN does not touch `previous`, a jump across a gap is judged between the valid
    // entries on either side of it.
    if (std::isnan(entry)) {
      continue;
    }
    // Wrapping first makes the result independent of whole turns already in the input. For 3.0
    // followed by -3.0 the step is -6.0, below -pi, so the offset grows by 2 pi and the second
    // entry becomes about 3.283.
    const double wrapped = std::remainder(entry, twoPi);
    const double step = wrapped - previous;
    if (step < -std::numbers::pi) {
      offset += twoPi;
    } else if (step > std::numbers::pi) {
      offset -= twoPi;
    }
    entry = wrapped + offset;
    // Holds the wrapped value, not the one just stored: the steps are compared without the offset,
    // which would otherwise be counted twice.
    previous = wrapped;
  }
}

// On a missing name the caller gets the scratch signal, so what it writes there does not reach the
// wave.
std::vector<double>& CoreSweeperWave::mutableDoubleSignal(const std::string& name) {
  return detail::wave::findSignal(
      doubles_, name, [this]() -> auto& { return nullDoubleSignal(header_.samplecount); });
}

namespace {

// Equal within one unit of the last place (zero and denormals count as equal); NaN equals nothing.
bool almostZero(double value) {
  return !std::isnan(value) && boost::math::epsilon_difference(value, 0.0) <= 1.0;
}

// Lets a grid or companion shorter than the signal take part: the missing positions read as NaN
// and make the results there NaN.
double at(const std::vector<double>& values, size_t i) {
  return i < values.size() ? values[i] : kNaN;
}

// The companion part of a complex signal: the imaginary part of a real part and the other way round.
std::string companionOf(const std::string& signalName, CoreSweeperWave::ReferenceType type) {
  // Names other than "realz" pair with "y", so "x" gives "y"; the imaginary case below mirrors
  // this, with "x" as its fallback.
  if (type == CoreSweeperWave::DivideComplexReal) {
    return signalName == "realz" ? "imagz" : "y";
  }
  return signalName == "imagz" ? "realz" : "x";
}

}  // namespace

void CoreSweeperWave::processReference(const CoreSweeperWave& reference, const std::string& gridName,
                                       const std::string& signalName, ReferenceType type) {
  // The four valid values are contiguous, so a range test is enough to turn other values away
  // before any signal is looked up.
  if (type < Divide || type > Subtract) {
    return;
  }
  // A copy, because `signal` below refers into the same map and is overwritten in the loops; if
  // both names are equal, the query positions would otherwise change along the way.
  const std::vector<double> grid = doubleSignal(gridName);
  std::vector<double>& signal = mutableDoubleSignal(signalName);
  const std::vector<double>& referenceGrid = reference.doubleSignal(gridName);
  // The first two points decide the direction for the whole reference grid, which must be sorted
  // because both interpolations search it by bisection.
  const bool descending = referenceGrid.size() >= 3 && referenceGrid[0] > referenceGrid[1];
  const auto referenceAt = [&](const std::vector<double>& values, double q) {
    return descending ? interpolateReverse(referenceGrid, values, q) : interpolate(referenceGrid, values, q);
  };
  // Copied so that the interpolated values stay as they were while `signal` is overwritten, should
  // the reference be this same wave.
  const std::vector<double> referenceSignal = reference.doubleSignal(signalName);
  if (type == Divide || type == Subtract) {
    for (size_t i = 0; i < signal.size(); ++i) {
      const double r = referenceAt(referenceSignal, at(grid, i));
      if (type == Subtract) {
        signal[i] -= r;
      } else {
        // Outside the reference grid r is NaN, which is not almost zero but still makes the
        // quotient NaN, as it does the difference above. A signal of 6 against a reference of 4
        // gives 1.5 here and 2 for Subtract.
        signal[i] = almostZero(r) ? kNaN : signal[i] / r;
      }
    }
    return;
  }
  const std::string companionName = companionOf(signalName, type);
  std::vector<double>& companion = mutableDoubleSignal(companionName);
  const std::vector<double> referenceCompanion = reference.doubleSignal(companionName);
  for (size_t i = 0; i < signal.size(); ++i) {
    const double q = at(grid, i);
    const bool real = type == DivideComplexReal;
    // Whichever part was named, a is the real and b the imaginary part of the reference.
    const double a = referenceAt(real ? referenceSignal : referenceCompanion, q);
    const double b = referenceAt(real ? referenceCompanion : referenceSignal, q);
    // Both parts must vanish for the division to be undefined; a reference of 0 + 2i is a valid
    // divisor. In the undefined case the companion becomes NaN too, whereas otherwise only the
    // named signal is written and the companion keeps its undivided value.
    if (almostZero(a) && almostZero(b)) {
      signal[i] = kNaN;
      if (i < companion.size()) {
        companion[i] = kNaN;
      }
      continue;
    }
    const std::complex<double> value = real ? std::complex<double>(signal[i], at(companion, i))
                                            : std::complex<double>(at(companion, i), signal[i]);
    // With 3 + 4i over 0 + 2i the quotient is 2 - 1.5i: the real form stores 2, the imaginary form
    // -1.5.
    const std::complex<double> quotient = value / std::complex<double>(a, b);
    signal[i] = real ? quotient.real() : quotient.imag();
  }
}

double selectSignal(const CoreSweeperWave&, size_t) {
  return kNaN;
}

template <typename T>
T interpolate(const std::vector<T>& x, const std::vector<T>& y, T xq) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  if (x.empty() || y.size() < x.size()) {
    return nan;
  }
  // Finds the first grid value not below xq, so x[k - 1] < xq <= x[k] for an inner k and the
  // divisor below cannot be zero even with repeated grid values. A NaN query ends at k = 0 and
  // yields NaN.
  const size_t k = static_cast<size_t>(std::lower_bound(x.begin(), x.end(), xq) - x.begin());
  if (k == x.size()) {
    return nan;
  }
  if (k == 0) {
    return x[0] == xq ? y[0] : nan;
  }
  // For x = {1, 2, 4}, y = {10, 20, 40} and xq = 3, k is 2 and the result is 20 + 1 * 20 / 2 = 30.
  return y[k - 1] + (xq - x[k - 1]) * (y[k] - y[k - 1]) / (x[k] - x[k - 1]);
}

template <typename T>
T interpolateReverse(const std::vector<T>& x, const std::vector<T>& y, T xq) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const size_t n = x.size();
  if (n == 0 || y.size() < n) {
    return nan;
  }
  // The entries not below xq stand at the front of a descending grid.
  const size_t k = static_cast<size_t>(
      std::partition_point(x.begin(), x.end(), [xq](T value) { return !(value < xq); }) - x.begin());
  // No entry reaches xq, so it lies above the grid's largest value. The opposite end, k == n, also
  // takes a NaN query, which the equality test turns into NaN.
  if (k == 0) {
    return nan;
  }
  if (k == n) {
    return x[n - 1] == xq ? y[n - 1] : nan;
  }
  // Here x[k] < xq <= x[k - 1]. For x = {4, 2, 1}, y = {40, 20, 10} and xq = 3, k is 1 and the
  // result is again 20 + 1 * 20 / 2 = 30.
  return y[k] + (xq - x[k]) * (y[k - 1] - y[k]) / (x[k - 1] - x[k]);
}

// The template bodies stand in this source file, so only the types instantiated here can be linked
// by other files; another element type needs its own line here and in the header.
template double interpolate<double>(const std::vector<double>&, const std::vector<double>&, double);
template double interpolateReverse<double>(const std::vector<double>&, const std::vector<double>&, double);

}  // namespace oxmira
