#pragma once
// Small value types of the impedance compensation: a calibration range with the rules that complete it from
// other ranges, the user message list with its progress, the text forms of modes, inputs and data kinds, and
// the search for the point where a falling curve drops below a compare value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oxmira {

// Compensation mode: a bit set of short (1), open (2) and load (4), or LLL (8), INTERNAL (16), NONE (0).
enum ImpedanceCalibMode : uint32_t {
  ImpedanceCalibModeNone = 0,
  ImpedanceCalibModeS = 1,
  ImpedanceCalibModeO = 2,
  ImpedanceCalibModeSO = 3,
  ImpedanceCalibModeL = 4,
  ImpedanceCalibModeSL = 5,
  ImpedanceCalibModeOL = 6,
  ImpedanceCalibModeSOL = 7,
  ImpedanceCalibModeLLL = 8,
  ImpedanceCalibModeInternal = 16,
};

// The kind of compensation data (the index of a data vector of a trace).
enum ImpedanceCalibrationData : uint32_t {
  ImpedanceCalibrationDataShort = 0,
  ImpedanceCalibrationDataOpen = 1,
  ImpedanceCalibrationDataLoad = 2,
  ImpedanceCalibrationDataLoad1 = 3,
  ImpedanceCalibrationDataLoad2 = 4,
  ImpedanceCalibrationDataCommonMode = 8,
  ImpedanceCalibrationDataShort2T = 9,
  ImpedanceCalibrationDataLoad2T = 10,
};

// Exception "Unknown compensation mode." outside the ten modes.
std::string impedanceCalibrationModeToString(ImpedanceCalibMode mode);
// Exception "Invalid number for impedance input." for numbers other than 0, 8 and 9.
std::string impedanceCurrentInputNumberToString(int64_t input);
std::string impedanceVoltageInputNumberToString(int64_t input);
// The identifier of a data vector in the compensation files; Exception for an unknown kind.
std::string impedanceStep2String(ImpedanceCalibMode mode, ImpedanceCalibrationData z);

namespace detail {

class CalibRange {
 public:
  using Rule = std::vector<size_t>;

  CalibRange(float voltageRange, float currentRange);
  // Behind an external transimpedance amplifier: the signal input sees voltageGain * currentGain * currentRange.
  CalibRange(float voltageRange, float currentRange, int64_t currentGain, int64_t voltageGain);

  void setShortRef4T(size_t k) { shortRef4T.push_back(k); }
  void setOpenRef4T(size_t k) { openRef4T.push_back(k); }
  void setLoadRef4T(size_t k) { loadRef4T.push_back(k); }
  void setShortRef2T(size_t k) { shortRef2T.push_back(k); }
  void setLoadRef2T(size_t k) { loadRef2T.push_back(k); }
  void setShortRef4T(size_t k, size_t a, size_t b) { shortRef4T.insert(shortRef4T.end(), {k, a, b}); }
  void setOpenRef4T(size_t k, size_t a, size_t b) { openRef4T.insert(openRef4T.end(), {k, a, b}); }
  void setLoadRef4T(size_t k, size_t a, size_t b) { loadRef4T.insert(loadRef4T.end(), {k, a, b}); }
  void setLoadStep4T(size_t step) { loadStep4T = step; }
  void setLoadStep2T(size_t step) { loadStep2T = step; }

  // The rule of a step: short for 0, open for 1, load for 2 and higher.
  const Rule& reference4T(size_t step) const;
  const Rule& reference2T(size_t step) const;
  // The range is measured itself in this step.
  bool isStepCalibrated4T(size_t step) const;
  bool isStepCalibrated2T(size_t step) const;
  void transfer4Tto2T();

  float voltageRange;
  float currentRange;
  float currentInputRange;
  int64_t currentGain = 1;
  int64_t voltageGain = 1;
  double taOffset = 0;
  Rule shortRef4T;
  Rule openRef4T;
  Rule loadRef4T;
  Rule shortRef2T;
  Rule openRef2T;
  Rule loadRef2T;
  size_t loadStep4T = 2;
  size_t loadStep2T = 2;
};

enum ImpMessageType : uint32_t { Info = 0, Warning = 1, Error = 2 };

struct Messages {
  void add(ImpMessageType type, std::string text) { messages.emplace_back(type, std::move(text)); }
  void clear() { messages.clear(); }
  // The texts joined by "\n"; with a last line "Progress: <percent>%" when asked.
  std::string getStr(bool withProgress) const;

  std::vector<std::pair<ImpMessageType, std::string>> messages;
  double progress = -1;
};

class ComputeBandwidth {
 public:
  // (unique, index): index is the last point at or above compareValue before the curve drops below it for
  // good, -1 when there is none.
  static std::pair<bool, int32_t> computeIndex(const std::vector<double>& avgVals, const std::vector<double>& origVals,
                                               double compareValue, bool resolveMultiple);
  static std::pair<bool, int32_t> computeIndex(const std::vector<double>& avgVals, const std::vector<double>& origVals,
                                               double compareValue) {
    return computeIndex(avgVals, origVals, compareValue, true);
  }
  static std::pair<bool, int32_t> computeIndex(const std::vector<double>& vals, double compareValue) {
    return computeIndex(vals, vals, compareValue, false);
  }
};

}  // namespace detail
}  // namespace oxmira
