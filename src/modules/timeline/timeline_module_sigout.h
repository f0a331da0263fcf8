#pragma once
// TimelineModuleSigout: the modulation of the AWG output of the instrument's two signal outputs
// ("sigouts/{0,1}/modulation/type": 0 none, 2 complex I/Q; 1 is refused). The setting means something only on
// an instrument with the AWG option and is written to the device only when an experiment starts in normal
// mode, for the AWG core the timeline runs on: output n's setting goes to core n.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "modules/common/module_param_factory.h"

namespace oxmira {

class DeviceAccessInterface;
class DeviceType;

class TimelineModuleSigout {
 public:
  TimelineModuleSigout(ModuleParamFactory& factory, DeviceAccessInterface& deviceAccess);

  void onChangeDevice(const DeviceType& deviceType);
  // VXAPIException "Signal output nodes require the AWG option." without the option.
  void throwIfNoAwg() const;
  // The change callback of output n's parameter.
  void onChangeModulationType(size_t n) const;
  // The checks of the outputs' sets on the caller's thread (ApiSetCheck), against the type of the device that
  // `requestedType` gives (none: not known, nothing is checked).
  void checkSets(std::function<std::optional<DeviceType>()> requestedType);
  // Writes "/raw/awgs/<core>/modulation"; nothing without the AWG option. VXAPIException "Unexpected AWG
  // core: <core>, expected at most 1." for a core without a signal-output parameter.
  void applyToDevice(uint64_t awgCore);

 private:
  // The refusals of a value for an output: without the AWG option any, with it the refused value.
  static void refuseModulationType(const ModuleParamInt& param, int64_t value, bool hasAwgOption);

  DeviceAccessInterface& deviceAccess_;
  bool hasAwgOption_ = false;
  std::array<std::shared_ptr<ModuleParamInt>, 2> modulationTypes_;
};

}  // namespace oxmira
