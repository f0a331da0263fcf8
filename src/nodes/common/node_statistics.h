#pragma once
// Running statistics of the samples of one node at one sweep point.
//
// A sweep reduces, at every sweep point, a stretch of streamed samples of each subscribed node to mean,
// standard deviation and power of every quantity of interest. `NodeStatistics` holds those running
// statistics in one of seven kinds, chosen by the node's element type; `EventStatistics` wraps it with the
// bookkeeping of the sweeper while it feeds polled events into it (device and demodulator of the node, the
// last time stamp consumed, where to continue in the event, the sweep point the statistics belong to).
//
// The kinds that carry a phase (demodulator, vector demodulator, impedance) compute it through a phase
// function chosen at construction: the identity, or a `PhaseUnwrapper` that removes the 2π jumps between
// successive phases. Each statistics object owns its unwrapper state; copies copy it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <variant>

#include "nodes/common/fwd.h"
#include "utils/statistics.h"

struct VXEvent;
struct VXDemodSample;
struct VXAuxInSample;
struct VXImpedanceSample;

namespace oxmira {

using PhaseFunction = std::function<double(double)>;

// Unwraps a sequence of phases in [-π, π]: a step of more than π between two successive phases is taken as a
// wrap and compensated by a multiple of 2π. Starts at last phase 0, so the first phase passes unchanged.
class PhaseUnwrapper {
 public:
  double operator()(double phase);

 private:
  double last_ = 0.0;
  double offset_ = 0.0;
};

// The identity without unwrapping, a fresh `PhaseUnwrapper` with it.
PhaseFunction makePhaseUnwrapper(bool unwrap);

// Demodulator samples: x, y, frequency, sample phase, r, theta, aux input 0, aux input 1. A sample with x or
// y NaN is ignored entirely.
class DemodStatistics {
 public:
  explicit DemodStatistics(bool unwrap);

  void addSample(const CoreDemodSample& sample);
  void addSample(const VXDemodSample& sample);

  // Number of samples accepted.
  uint64_t size() const noexcept { return x_.validSampleSize(); }
  const Statistics& x() const noexcept { return x_; }
  const Statistics& y() const noexcept { return y_; }
  const Statistics& frequency() const noexcept { return frequency_; }
  // The phase that the samples carry.
  const Statistics& phase() const noexcept { return phase_; }
  const Statistics& r() const noexcept { return r_; }
  // Phase of (x, y), through the phase function.
  const Statistics& atan() const noexcept { return atan_; }
  const Statistics& auxIn0() const noexcept { return auxIn0_; }
  const Statistics& auxIn1() const noexcept { return auxIn1_; }

 private:
  void add(double x, double y, double frequency, double phase, double auxIn0, double auxIn1);

  Statistics x_, y_, frequency_, phase_, r_, atan_, auxIn0_, auxIn1_;
  PhaseFunction phaseFunction_;
};

// Vector-demodulator blocks: x, y, r, theta, frequency; one entry per (x, y) sample of a block.
class KvtDemodStatistics {
 public:
  explicit KvtDemodStatistics(bool unwrap);

  // Needs the block's extra header in physical units (VXInternalException otherwise).
  void addVectorData(const KvtDemodulatorVectorData& data);

  uint64_t size() const noexcept { return x_.validSampleSize(); }
  const Statistics& x() const noexcept { return x_; }
  const Statistics& y() const noexcept { return y_; }
  const Statistics& r() const noexcept { return r_; }
  const Statistics& atan() const noexcept { return atan_; }
  const Statistics& frequency() const noexcept { return frequency_; }

 private:
  Statistics x_, y_, r_, atan_, frequency_;
  PhaseFunction phaseFunction_;
};

// PID blocks: value, shift (value relative to the center point), error.
class KvtPidStatistics {
 public:
  void addVectorData(const KvtPidVectorData& data);

  uint64_t size() const noexcept { return value_.validSampleSize(); }
  const Statistics& value() const noexcept { return value_; }
  const Statistics& shift() const noexcept { return shift_; }
  const Statistics& error() const noexcept { return error_; }

 private:
  Statistics value_, shift_, error_;
};

// Boxcar blocks: the one boxcar value.
class KvtBoxcarStatistics {
 public:
  void addVectorData(const KvtBoxcarVectorData& data);

  uint64_t size() const noexcept { return value_.validSampleSize(); }
  const Statistics& value() const noexcept { return value_; }

 private:
  Statistics value_;
};

// Aux-input samples: channel 0 and channel 1; a NaN only raises the NaN count of its channel.
class AuxInStatistics {
 public:
  void addSample(const VXAuxInSample& sample);

  // Valid channel-0 values.
  uint64_t size() const noexcept { return ch0_.validSampleSize(); }
  const Statistics& ch0() const noexcept { return ch0_; }
  const Statistics& ch1() const noexcept { return ch1_; }

 private:
  Statistics ch0_, ch1_;
};

// Impedance samples: real and imaginary part, frequency, sample phase, |z|, phase of z, param0, param1,
// drive, bias, and the OR of all sample flags. A sample with a NaN real or imaginary part is ignored.
class ImpedanceStatistics {
 public:
  explicit ImpedanceStatistics(bool unwrap);

  void addSample(const VXImpedanceSample& sample);

  uint64_t size() const noexcept { return realz_.validSampleSize(); }
  const Statistics& realz() const noexcept { return realz_; }
  const Statistics& imagz() const noexcept { return imagz_; }
  const Statistics& frequency() const noexcept { return frequency_; }
  const Statistics& phase() const noexcept { return phase_; }
  const Statistics& absz() const noexcept { return absz_; }
  const Statistics& atanz() const noexcept { return atanz_; }
  const Statistics& param0() const noexcept { return param0_; }
  const Statistics& param1() const noexcept { return param1_; }
  const Statistics& drive() const noexcept { return drive_; }
  const Statistics& bias() const noexcept { return bias_; }
  uint64_t flags() const noexcept { return flags_; }

 private:
  Statistics realz_, imagz_, frequency_, phase_, absz_, atanz_, param0_, param1_, drive_, bias_;
  uint64_t flags_ = 0;
  PhaseFunction phaseFunction_;
};

// The statistics of one node at one sweep point, in the kind that fits the node's element type.
class NodeStatistics {
 public:
  // Alternatives in this order; the index is what `value().index()` reports.
  using Value = std::variant<Statistics, DemodStatistics, KvtDemodStatistics, KvtPidStatistics,
                             KvtBoxcarStatistics, AuxInStatistics, ImpedanceStatistics>;

  // Plain, empty `Statistics`.
  NodeStatistics() = default;
  template <typename Kind>
  requires(!std::is_same_v<std::remove_cvref_t<Kind>, NodeStatistics>) explicit NodeStatistics(Kind&& kind)
      : value_(std::forward<Kind>(kind)) {}

  // Valid values in the first running statistic of the held kind (for demodulator and impedance samples:
  // the samples accepted). std::bad_variant_access when no kind is held.
  uint64_t size() const;
  const Value& value() const noexcept { return value_; }
  // True for the demodulator, vector-demodulator and impedance kinds.
  bool hasPhase() const;

  // Adds one sample or block to the held kind, which must fit T (std::bad_variant_access otherwise, nothing
  // added). T is one of CoreDemodSample, VXDemodSample, KvtDemodulatorVectorData, KvtPidVectorData,
  // KvtBoxcarVectorData, VXAuxInSample, VXImpedanceSample (their kinds), or double, CoreDouble, int64_t, int
  // (plain Statistics).
  template <typename T>
  void addData(const T& value);

  // A new, empty object of the held kind; the kinds with a phase unwrap when `unwrap` is true.
  void reset(bool unwrap);

  // Makes the held kind a new, empty `Kind`; `unwrap` matters only for the kinds with a phase.
  template <typename Kind>
  void init(bool unwrap = false) {
    if constexpr (std::is_constructible_v<Kind, bool>) {
      value_.template emplace<Kind>(unwrap);
    } else {
      value_.template emplace<Kind>();
    }
  }

 private:
  Value value_;
};

// Base of the sweeper's per-node readers of polled events: the statistics collected for the node plus the
// position of the reader in the sweep and in the current event. Starts with plain `Statistics`; the owner
// replaces the kind by the one that fits the node's element type.
class EventStatistics {
 public:
  EventStatistics(bool hasTimestamp, size_t deviceIndex, size_t demodIndex, bool unwrap)
      : hasTimestamp_(hasTimestamp), unwrap_(unwrap), deviceIndex_(deviceIndex), demodIndex_(demodIndex) {}
  virtual ~EventStatistics() = default;

  // Empties the statistics.
  virtual void reset() = 0;
  // Consumes the event's values from the next processing index on into the statistics, and returns true once
  // `size()` has reached `count` (keeping the next processing index for the following call). The base
  // consumes nothing and returns false.
  virtual bool process(const VXEvent& event, uint64_t timestamp, size_t count);

  NodeStatistics& statistics() noexcept { return statistics_; }
  const NodeStatistics& statistics() const noexcept { return statistics_; }
  uint64_t size() const { return statistics_.size(); }

  bool hasTimestamp() const noexcept { return hasTimestamp_; }
  bool unwrap() const noexcept { return unwrap_; }
  size_t deviceIndex() const noexcept { return deviceIndex_; }
  size_t demodIndex() const noexcept { return demodIndex_; }

  uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  void setLastTimestamp(uint64_t timestamp) noexcept { lastTimestamp_ = timestamp; }
  size_t nextSweepIndex() const noexcept { return nextSweepIndex_; }
  void setNextSweepIndex(size_t index) noexcept { nextSweepIndex_ = index; }
  size_t nextProcessingIndex() const noexcept { return nextProcessingIndex_; }
  void setNextProcessingIndex(size_t index) noexcept { nextProcessingIndex_ = index; }

 private:
  NodeStatistics statistics_;
  uint64_t lastTimestamp_ = 0;
  bool hasTimestamp_;
  bool unwrap_;
  size_t deviceIndex_;
  size_t demodIndex_;
  size_t nextSweepIndex_ = 0;
  size_t nextProcessingIndex_ = 0;
};

}  // namespace oxmira
