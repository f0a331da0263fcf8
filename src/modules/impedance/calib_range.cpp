#include "modules/impedance/calib_range.h"

#include <algorithm>
#include <cstdio>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {

using logging::Severity;
using logging::detail::LogRecord;

std::string impedanceCalibrationModeToString(ImpedanceCalibMode mode) {
  switch (mode) {
    case ImpedanceCalibModeNone: return "NONE";
    case ImpedanceCalibModeS: return "S";
    case ImpedanceCalibModeO: return "O";
    case ImpedanceCalibModeSO: return "SO";
    case ImpedanceCalibModeL: return "L";
    case ImpedanceCalibModeSL: return "SL";
    case ImpedanceCalibModeOL: return "OL";
    case ImpedanceCalibModeSOL: return "SOL";
    case ImpedanceCalibModeLLL: return "LLL";
    case ImpedanceCalibModeInternal: return "INTERNAL";
  }
  throw Exception("Unknown compensation mode.");
}

namespace {
std::string inputToString(int64_t input, const char* own) {
  switch (input) {
    case 0: return own;
    case 8: return "AUXIN1";
    case 9: return "AUXIN2";
    default: throw Exception("Invalid number for impedance input.");
  }
}
}  // namespace

std::string impedanceCurrentInputNumberToString(int64_t input) {
  return inputToString(input, "CURRENTINPUT1");
}

std::string impedanceVoltageInputNumberToString(int64_t input) {
  return inputToString(input, "VOLTAGEINPUT1");
}

std::string impedanceStep2String(ImpedanceCalibMode mode, ImpedanceCalibrationData z) {
  const bool lll = mode == ImpedanceCalibModeLLL;
  switch (z) {
    case ImpedanceCalibrationDataShort: return lll ? "LOAD0" : "SHORT";
    case ImpedanceCalibrationDataOpen: return lll ? "LOAD1" : "OPEN";
    case ImpedanceCalibrationDataLoad: return lll ? "LOAD2" : "LOAD";
    case ImpedanceCalibrationDataLoad1: return "LOAD1";
    case ImpedanceCalibrationDataLoad2: return "LOAD2";
    case ImpedanceCalibrationDataCommonMode: return "COMMONMODE";
    case ImpedanceCalibrationDataShort2T: return "SHORT2PT";
    case ImpedanceCalibrationDataLoad2T: return "LOAD2PT";
  }
  throw Exception("Unhandled zIndex when making POINTS XY identifier.");
}

namespace detail {

CalibRange::CalibRange(float voltageRange, float currentRange)
    : voltageRange(voltageRange), currentRange(currentRange), currentInputRange(currentRange) {}

CalibRange::CalibRange(float voltageRange, float currentRange, int64_t currentGain, int64_t voltageGain)
    : voltageRange(voltageRange),
      currentRange(currentRange),
      currentInputRange(static_cast<float>(static_cast<double>(voltageGain) *
                                           (static_cast<double>(currentGain) * static_cast<double>(currentRange)))),
      currentGain(currentGain),
      voltageGain(voltageGain) {}

const CalibRange::Rule& CalibRange::reference4T(size_t step) const {
  return step == 0 ? shortRef4T : step == 1 ? openRef4T : loadRef4T;
}

const CalibRange::Rule& CalibRange::reference2T(size_t step) const {
  return step == 0 ? shortRef2T : step == 1 ? openRef2T : loadRef2T;
}

bool CalibRange::isStepCalibrated4T(size_t step) const {
  if (step >= 2 && step != loadStep4T) return false;
  return reference4T(step).empty();
}

bool CalibRange::isStepCalibrated2T(size_t step) const {
  if (step >= 2 && step != loadStep2T) return false;
  return reference2T(step).empty();
}

void CalibRange::transfer4Tto2T() {
  shortRef2T = shortRef4T;
  openRef2T = openRef4T;
  loadRef2T = loadRef4T;
  loadStep2T = loadStep4T;
}

std::string Messages::getStr(bool withProgress) const {
  auto lines = messages;
  if (withProgress) {
    char percent[64];
    std::snprintf(percent, sizeof percent, "Progress: %.0f%%", progress * 100);
    lines.emplace_back(Info, percent);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i].second;
  }
  return text;
}

std::pair<bool, int32_t> ComputeBandwidth::computeIndex(const std::vector<double>& avgVals,
                                                        const std::vector<double>& origVals, double compareValue,
                                                        bool resolveMultiple) {
  if (avgVals.size() != origVals.size()) {
    LogRecord(Severity::warning) << "ComputeBandwidth::computeIndex needs avgVals and origVals of same size.";
    return {false, -1};
  }
  const auto below = [&](double v) { return v < compareValue; };
  const auto first = std::find_if(avgVals.begin(), avgVals.end(), below);
  if (first == avgVals.end()) return {true, -1};
  const auto atOrAbove = [](const std::vector<double>& values, double limit) -> int64_t {
    for (size_t i = values.size(); i-- > 0;) {
      if (values[i] >= limit) return static_cast<int64_t>(i);
    }
    return -1;
  };
  const int64_t k = atOrAbove(avgVals, compareValue);
  if (k < 0) return {false, -1};
  if (first - avgVals.begin() == k + 1) return {true, static_cast<int32_t>(k)};
  if (!resolveMultiple) return {false, static_cast<int32_t>(k)};
  LogRecord(Severity::debug)
      << "During bandwidth computation: found multiple points at which signal drops below compare Value.";
  double smallest = origVals[0];
  for (int64_t i = 1; i < k; ++i) smallest = std::min(smallest, origVals[static_cast<size_t>(i)]);
  const int64_t j = atOrAbove(avgVals, smallest);
  return {false, static_cast<int32_t>(j)};
}

}  // namespace detail
}  // namespace oxmira
