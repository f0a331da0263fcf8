#pragma once
// What the PID advisor knows of an instrument family: the dead times and bandwidths of the signal
// paths around its PID, the limits of the PID itself, and the tables that turn the PID's input and
// output selectors into the signal kinds of the loop model.
//
//   DeviceParams params;
//   params.setDeviceType("RMDEN");         // VXAPIException "Unknown device type." for no family
//   double rate = params.maxPidRate;
//
// Times are in seconds, bandwidths and rates in hertz.

#include <cstdint>
#include <map>
#include <string>

namespace oxmira {

enum class PidInputSignalType_enum : int32_t {
  Demod = 0,
  AuxIn = 1,
  AuxOut = 2,
  ModulationIndex = 3,
  DualFrequencyTracking = 4,
  DemodXDiff = 5,
  DemodZDiff = 6,
  OscFrequency = 7,
  AuCartesian = 8,
  AuPolar = 9,
  Direct = 10,
  PidOut = 11,
};

enum class PidOutputSignalType_enum : int32_t {
  SigOutAmplitude = 0,
  OscFrequency = 1,
  DemodPhase = 2,
  AuxOutOffset = 3,
  SigOutOffset = 4,
  Dio = 5,
};

namespace detail {

struct DeviceParams {
  double auxInDelay = 1e-06;
  double auxInBandwidth = 100000;
  double auxOutDelay = 1.1e-06;
  double auxOutBandwidth = 7e6;
  // Before the demodulator, for every input kind but AuxIn and Direct.
  double inputDelay = 2e-07;
  double directInputDelay = 2e-08;
  double demodDelay = 1.2e-06;
  // Signal outputs; also the first part of the oscillator paths.
  double outputDelay = 4.6e-07;
  // Added on the oscillator paths.
  double oscDelay = 1e-07;
  // The loop model never takes a derivative time constant below 1/(2 pi maxDLimitBandwidth).
  double maxDLimitBandwidth = 1.4e7;
  double maxPidRate = 1.40625e7;
  // The dominant time constant 1/(2 pi systemBandwidth) when the loop has no slower low-pass.
  double systemBandwidth = 6e8;
  // The phase-delivering models of the device under test take the negative sign.
  bool phaseInverted = true;
  // The text given last to setDeviceType.
  std::string deviceType;
  // The value of the PID's "input" node -> its signal kind.
  std::map<int64_t, PidInputSignalType_enum> inputSignalTypes;
  // The value of the PID's "output" node -> its signal kind.
  std::map<int64_t, PidOutputSignalType_enum> outputSignalTypes;

  // Fills the record for the family the text begins with ("RMD", "KVT", "BLQ", "DXR", "PZ" exactly;
  // "NX4MAK", "NX4..." and "DEFAULT" in any case). A text of no family is logged, kept in
  // `deviceType`, leaves both tables empty and the numbers as they were, and raises VXAPIException.
  void setDeviceType(const std::string& type);
};

}  // namespace detail

}  // namespace oxmira
