#pragma once
// The two small records the scope module shares with its processors. `ScopeSettings` holds the parameter
// values the processors read; `ScopeStatus` holds what they report back, which the module publishes as its
// read-only parameters. The module owns one of each for its whole life; processors hold the settings by
// constant reference and the status by reference, so a processor never outlives its module. Both are touched
// on the module thread only.

#include <cstdint>

namespace oxmira {

struct ScopeSettings {
  // Records kept per node; 0 and 1 keep one.
  uint64_t historyLength = 100;
  bool clearHistory = false;
  // Numerator of the default channel scaling of data that arrives at API level 1.
  double externalScaling = 1.0;
  // 0 pass-through, 1 time domain, 2 reserved, 3 FFT.
  int32_t mode = 1;
  bool lastReplace = false;
  int64_t averagerWeight = 10;
  bool averagerRestart = false;
  // 0 linear, 1 PCHIP.
  int32_t averagerResamplingMode = 0;
  // 0 exponential, 1 uniform.
  int32_t averagerMethod = 1;
  bool averagerEnable = false;
  // An FftWindowType (0 rectangular).
  int32_t fftWindow = 0;
  bool fftPowerCompensation = false;
  bool fftPower = false;
  bool fftSpectralDensity = false;
};

// A reported value and whether it changed since the module last published it.
struct ScopeStatusValue {
  uint64_t value = 0;
  bool changed = false;

  // Raises `changed` only when `newValue` differs from the stored one.
  void set(uint64_t newValue) {
    if (newValue != value) {
      value = newValue;
      changed = true;
    }
  }
  // True (and cleared) when a change is waiting to be published.
  bool takeChange() {
    const bool was = changed;
    changed = false;
    return was;
  }
};

struct ScopeStatus {
  // Records processed since the processing was last reset.
  ScopeStatusValue records;
  // The accumulated error flags of the segments of the current record; published even when equal.
  ScopeStatusValue error;
  // Records averaged into the current result.
  ScopeStatusValue averagerCount;

  // Error flags are reported at every new record, also when they repeat.
  void reportError(uint64_t flags) {
    error.value = flags;
    error.changed = true;
  }
};

}  // namespace oxmira
