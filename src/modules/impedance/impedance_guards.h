#pragma once
// Scope guards that put the instrument into a special state for one compensation step and restore it: the
// voltage input switched off, 2-terminal mode, manual current range with automatic voltage range, and the
// frequency limits of an open measurement. Each restores the values its constructor read; a constructor that
// fails after a write restores what it wrote before the failure propagates. Destructors never throw: a
// failed restore is logged at warning severity.

#include <string>

#include "device/types/device_family.h"
#include "modules/impedance/calib_traces.h"
#include "utils/pather.h"

namespace oxmira {

class ClientSession;

namespace detail {

class DisableInputVoltage {
 public:
  // Only the PZ family switches its voltage input off; other families write nothing.
  DisableInputVoltage(DeviceFamily family, const std::string& device, ClientSession& session);
  ~DisableInputVoltage();
  DisableInputVoltage(const DisableInputVoltage&) = delete;
  DisableInputVoltage& operator=(const DisableInputVoltage&) = delete;

 private:
  std::string path_;
  ClientSession& session_;
  bool disabled_ = false;
  int64_t saved_ = 1;
};

class Set2TMode {
 public:
  Set2TMode(const std::string& device, ClientSession& session);
  ~Set2TMode();
  Set2TMode(const Set2TMode&) = delete;
  Set2TMode& operator=(const Set2TMode&) = delete;

 private:
  std::string path_;
  ClientSession& session_;
  int64_t saved_ = 0;
};

class SetCurrentManualVoltageAuto {
 public:
  SetCurrentManualVoltageAuto(const std::string& device, ClientSession& session);
  ~SetCurrentManualVoltageAuto();
  SetCurrentManualVoltageAuto(const SetCurrentManualVoltageAuto&) = delete;
  SetCurrentManualVoltageAuto& operator=(const SetCurrentManualVoltageAuto&) = delete;

 private:
  void restore();

  ClientSession& session_;
  Pather pather_;
  int64_t savedInputRange_ = 1;
  int64_t savedAutorange_ = 0;
  bool autorangeWritten_ = false;
};

class SetOpenFreqLimits {
 public:
  SetOpenFreqLimits(const std::string& device, ClientSession& session);
  ~SetOpenFreqLimits();
  SetOpenFreqLimits(const SetOpenFreqLimits&) = delete;
  SetOpenFreqLimits& operator=(const SetOpenFreqLimits&) = delete;

 private:
  void saveOriginalLimits();
  void restoreOriginalLimits();

  ClientSession& session_;
  Pather pather_;
  CalibTraces savedLimits_;
};

}  // namespace detail
}  // namespace oxmira
