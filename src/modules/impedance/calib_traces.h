#pragma once
// CalibTraces: one user compensation of an impedance analyser. A header describes the compensation as a whole;
// trace i holds the load, open and short data of calibration range i over its frequency grid, with the
// reference values of the standards and the input settings of the range. Points that were not measured carry
// NaN. Ranges that are not measured themselves are completed by the calculate operations from other traces.
//
// Plain value type, owned by one thread.

#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "modules/common/interpolator_pchip.h"
#include "modules/impedance/calib_range.h"

namespace oxmira {

namespace detail {
// Marks a point that was not measured.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace detail

class CalibTraces {
 public:
  using Complex = std::complex<double>;
  using Pair = std::pair<double, double>;
  using Rule = std::vector<size_t>;

  struct CalibHeader {
    uint32_t version = 1;
    std::string device;
    std::string time;
    std::string comment;
    std::string preamp;
    std::string lastInternalCalib;
    ImpedanceCalibMode mode = ImpedanceCalibModeNone;
    double start = 1000;
    double stop = 10000;
    int64_t points = 2;
    std::vector<double> compDelay;
    std::vector<Pair> freqLimit4T;
    std::vector<Pair> freqLimit2T;
    int64_t currentInput = 0;
    int64_t voltageInput = 0;
  };

  struct CalibTrace {
    CalibTrace() = default;
    // n unmeasured points: NaN frequencies and (NaN, NaN) in all six data vectors.
    CalibTrace(std::string name, size_t n);

    // Prepares the interpolators of the short, open, load, 2-terminal short and 2-terminal load data. An
    // interpolator not prepared prepares itself when it is first asked for a value; the file readers leave
    // that to the first use.
    void precalc();
    // The data vector of a kind (short, open, load, common mode, 2-terminal short and load); null otherwise.
    std::vector<Complex>* data(ImpedanceCalibrationData z);
    const std::vector<Complex>* data(ImpedanceCalibrationData z) const;

    std::string name;
    uint32_t flags = 0;
    uint32_t voltageChannel = 0;
    uint32_t currentChannel = 0;
    uint32_t outputChannel = 0;
    std::vector<float> voltageRanges;
    std::vector<float> currentRanges;
    float extVoltageGain = 1.0F;
    float extCurrentGain = 1.0F;
    Pair shortRL{0, 0};
    Pair openRC{0, 0};
    Pair loadRC{0, 0};
    Pair short2TRL{0, 0};
    Pair open2TRC{0, 0};
    Pair load2TRC{0, 0};
    std::vector<double> frequency;
    std::vector<Complex> shortData;
    std::vector<Complex> openData;
    std::vector<Complex> loadData;
    std::vector<Complex> commonModeData;
    std::vector<Complex> short2TData;
    std::vector<Complex> load2TData;
    double voltageOffset = 0;
    double currentOffset = 0;
    InterpolatorComplexPchip<double, Complex> shortInterpolator;
    InterpolatorComplexPchip<double, Complex> openInterpolator;
    InterpolatorComplexPchip<double, Complex> loadInterpolator;
    InterpolatorComplexPchip<double, Complex> short2TInterpolator;
    InterpolatorComplexPchip<double, Complex> load2TInterpolator;
  };

  // Exactly n traces; new ones default-constructed.
  void resize(size_t n) { traces.resize(n); }

  // Apply a calculation rule to trace `row`: empty does nothing, [k] copies trace k, [k, a, b] copies trace k
  // and scales it by trace a / trace b point by point. Exception "Illegal calculation rule for impedance
  // trace." for other lengths or indices outside the traces (after the copy of the reference pair and data).
  void calculateShort4T(size_t row, const Rule& rule);
  void calculateOpen4T(size_t row, const Rule& rule);
  void calculateLoad4T(size_t row, const Rule& rule);
  void calculateShort2T(size_t row, const Rule& rule);
  void calculateLoad2T(size_t row, const Rule& rule);

  // Both frequency-limit tables become the built-in eight pairs.
  void writeDefaultFreqLimitsMinimumCurrentRange();

  // Completes a trace read from a file (data vectors of the wrong length become NaN) and tells whether it is
  // usable: it has frequencies and voltage and current ranges.
  static bool checkCalibTrace(CalibTrace& trace);

  // The compensation document (JSON). The writer replaces `out` with the text; texts are escaped as JSON
  // strings and non-finite numbers written as the strings "NaN", "Infinity" and "-Infinity", which the reader
  // takes back. The reader matches keys in any letter case and order; malformed text (also text above 64 MiB
  // or nested deeper than 64 levels) is logged and leaves the set unchanged; other failures throw Exception.
  void calibTracesToJson(std::vector<uint8_t>& out) const;
  void parseCalibTraceJSON(const std::vector<uint8_t>& text, const std::string& expectedDevice);

  // The binary form the instrument takes. The writer leaves `out` empty when there is no trace; it writes
  // exactly eight frequency-limit pairs per table (cut, or padded with (0, 0)) and pads data shorter than the
  // frequency list with NaN.
  void calibTracesToBlob(std::vector<uint8_t>& out) const;
  // Reads a blob into this set (whose lists are empty): header fields replace, traces are appended. Every
  // read is bounded by the blob; malformed blobs end with Exception, keeping what was read before.
  void parseCalibTraceBlob(const std::vector<uint8_t>& blob);
  // Appends the pairs of a counted list at `offset` (count, 4 bytes of padding, pairs) and moves `offset`
  // past them; Exception when the list runs past the end of the blob.
  static void writeBlobToVectorOfPairs(const std::vector<uint8_t>& blob, size_t& offset, std::vector<Pair>& pairs);

  CalibHeader header;
  std::vector<CalibTrace> traces;

 private:
  struct Operation;
  void calculate(size_t row, const Rule& rule, const Operation& operation);
};

}  // namespace oxmira
