#pragma once
// CoreSweeperWave: the whole result of one sweep.
//
// A wave holds a small header, the time stamp of its last filled point and named signals, each a vector with
// one entry per sweep point: double signals and unsigned 64-bit signals. Which signals a wave has follows
// from its result type through the signal-name tables below. The sweeper module fills a wave point by point;
// the file writers and the Python layer read the signals by name. Copies are deep; a move takes the signals
// along and leaves the source with its header and time stamp and no signal.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nodes/common/core_records.h"
#include "nodes/common/fwd.h"

namespace oxmira {

class NodeStatistics;

// The values of one sweep point that are not statistics; each fills the signal of the same name.
struct CoreSweeperWaveParameters {
  double bandwidth = 0.0;
  double tc = 0.0;
  double tcmeas = 0.0;
  double settling = 0.0;
  uint64_t settimestamp = 0;
  uint64_t nexttimestamp = 0;
  // NaN when the point has no center frequency (nothing is written then).
  double centerfrequency = 0.0;
};

// Signal-name tables, each a process-wide constant list built on first use.
const std::vector<std::string>& sweepParametersSignalStrings();
const std::vector<std::string>& basicDemodDoubleSignalStrings();
const std::vector<std::string>& demodDoubleSignalStrings();
const std::vector<std::string>& kvtDemodDoubleSignalStrings();
const std::vector<std::string>& impedanceDoubleSignalStrings();
const std::vector<std::string>& pidDoubleSignalStrings();
const std::vector<std::string>& doubleDoubleSignalStrings();
const std::vector<std::string>& doubleUint64SignalStrings();
const std::vector<std::string>& demodUint64SignalString();
const std::vector<std::string>& impedanceUint64SignalString();

class CoreSweeperWave : public CoreMultiSignal {
 public:
  // How processReference combines a signal with a reference wave; other values leave the wave unchanged.
  enum ReferenceType : uint8_t { Divide = 1, DivideComplexReal = 2, DivideComplexImag = 3, Subtract = 4 };
  // Selects the signal-name tables of a wave.
  enum ResultType : uint8_t { Double = 0, Demod = 1, Impedance = 2, KvtDemod = 3, BasicDemod = 4, Pid = 5 };
  using DoubleSignals = std::map<std::string, std::vector<double>>;
  using Uint64Signals = std::map<std::string, std::vector<uint64_t>>;

  // The header record ("samplecount", "flags", "sampleformat", "sweepmode", "bandwidthmode").
  struct Header {
    // Number of sweep points, the length of every signal.
    uint64_t samplecount = 0;
    // Flag bits of the producer, passed on unchanged.
    uint8_t flags = 0;
    // The result type.
    uint8_t sampleformat = 0;
    // Sweep and bandwidth modes of the producer, passed on unchanged.
    uint8_t sweepmode = 0;
    uint8_t bandwidthmode = 0;
  };

  // Header and time stamp zero, no signals.
  CoreSweeperWave() = default;
  // The header as given (time stamp 0) and the type's signals: NaN-filled double and zero-filled unsigned
  // ones of `sampleCount` entries. A type above 5 throws VXAPIException "Unknown type for sweeper wave.".
  CoreSweeperWave(ResultType type, size_t sampleCount, uint8_t flags, uint8_t sweepMode,
                  uint8_t bandwidthMode);

  // The double or unsigned signal-name table of a type (the second argument only selects the table).
  static const std::vector<std::string>& names(ResultType type, double);
  static const std::vector<std::string>& names(ResultType type, uint64_t);

  // Adds a signal of sample-count NaN (double) or zero (unsigned) entries per name not yet present.
  void addDefaultSignals(const std::vector<std::string>& doubleNames,
                         const std::vector<std::string>& uint64Names);
  // Sets the named signal to a copy of `data`, creating it when absent; the sample count is not changed.
  void insertData(const std::string& name, const std::vector<double>& data);
  void insertData(const std::string& name, const std::vector<uint64_t>& data);

  // The named signal; for a missing name a logged error and the scratch signal of the sample count.
  const std::vector<double>& doubleSignal(const std::string& name) const;
  const std::vector<uint64_t>& uint64Signal(const std::string& name) const;
  bool hasDoubleSignal(const std::string& name) const { return doubles_.contains(name); }
  bool hasUint64Signal(const std::string& name) const { return uint64s_.contains(name); }

  // Sets the sample count; signals are cut or extended (double with NaN, unsigned with 0).
  void resize(size_t count);
  // Writes one entry; a missing name is logged and skipped, an index past the signal throws
  // std::out_of_range.
  void assign(const std::string& name, double value, size_t index);
  void assign(const std::string& name, uint64_t value, size_t index);

  const Header& header() const { return header_; }
  TickType timestamp() const { return timestamp_; }
  void updateTimestamp(TickType timestamp) { timestamp_ = timestamp; }
  size_t size() const { return header_.samplecount; }
  const DoubleSignals& doubleSignals() const { return doubles_; }
  const Uint64Signals& uint64Signals() const { return uint64s_; }

  // Fills sweep point `index` from the statistics of the kind held: grid value, parameters, count of valid
  // samples and mean ("<name>"), standard deviation ("<name>stddev") and power ("<name>pwr") of each
  // quantity. Sets the wave's time stamp first. Names the wave lacks are logged and skipped; an index past a
  // signal throws std::out_of_range (entries written before stay); a statistics object that holds no kind
  // throws std::bad_variant_access.
  void assignNodeStatistics(uint64_t timestamp, double gridValue, const NodeStatistics& statistics,
                            const CoreSweeperWaveParameters& parameters, size_t index);

  // Unwraps the phase of one double signal in place; NaN entries are kept and skipped.
  void phaseUnwrap(const std::string& name);

  // Normalises the signal `signalName` against the same signal of `reference`, interpolated over the
  // reference's grid (`gridName`) at this wave's grid values. The complex forms divide the complex value made
  // of the signal and its companion ("imagz"/"y" for a real part, "realz"/"x" for an imaginary part); a
  // reference that is (almost) zero makes the result NaN.
  void processReference(const CoreSweeperWave& reference, const std::string& gridName,
                        const std::string& signalName, ReferenceType type);

 private:
  // The named double signal for writing; for a missing name (logged) the scratch signal.
  std::vector<double>& mutableDoubleSignal(const std::string& name);

  Header header_;
  TickType timestamp_ = 0;
  DoubleSignals doubles_;
  Uint64Signals uint64s_;
};

// A wave whose result type fits the statistics kind: plain, boxcar and aux-input statistics give Double,
// demodulator Demod, vector demodulator KvtDemod (with `kvtCenterFrequency`) or BasicDemod, PID Pid and
// impedance Impedance.
CoreSweeperWave makeCoreSweeperWave(const NodeStatistics& statistics, size_t sampleCount, uint8_t flags,
                                    uint8_t sweepMode, uint8_t bandwidthMode, bool kvtCenterFrequency);

// Sets the wave's time stamp.
inline void setTimestamp(CoreSweeperWave& wave, TickType timestamp) {
  wave.updateTimestamp(timestamp);
}
// A sweeper wave offers no scalar signal: NaN for every index.
double selectSignal(const CoreSweeperWave& wave, size_t index);

// Linear interpolation of y at xq over ascending x, never extrapolating: NaN outside the grid and for an
// empty x.
template <typename T>
T interpolate(const std::vector<T>& x, const std::vector<T>& y, T xq);
// The same over descending x.
template <typename T>
T interpolateReverse(const std::vector<T>& x, const std::vector<T>& y, T xq);

extern template double interpolate<double>(const std::vector<double>&, const std::vector<double>&, double);
extern template double interpolateReverse<double>(const std::vector<double>&, const std::vector<double>&,
                                                  double);

}  // namespace oxmira
