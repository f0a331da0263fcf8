#include "modules/pid-advisor/pid_device_params.h"

#include <array>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

enum class Family { Rmd, Kvt, Pz, Nx4Mak, Nx4 };

struct FamilyValues {
  double auxInDelay, auxInBandwidth, auxOutDelay, auxOutBandwidth, inputDelay, directInputDelay, demodDelay,
      outputDelay, oscDelay, maxDLimitBandwidth, maxPidRate, systemBandwidth;
  bool phaseInverted;
};

// Rows in the order of `Family`; KVT, BLQ and DXR share one row.
constexpr std::array<FamilyValues, 5> kValues = {{
    {1e-06, 100000, 1.1e-06, 7e6, 2e-07, 2e-08, 1.2e-06, 2e-07, 1.6e-07, 1.4e7, 1.40625e7, 6e8, true},
    {8e-08, 1.8e9, 2.8e-07, 1.5e7, 8e-08, 2e-08, 2e-07, 8e-08, 1.6e-07, 5e7, 5e7, 1.8e9, true},
    {8e-07, 5e6, 4e-06, 120000, 2.5e-07, 5.5e-08, 8.5e-07, 5e-07, 3.1e-07, 4.28e6, 15000000.0 / 7.0, 5e6, true},
    {4.89e-06, 100000, 1.1e-06, 200000, 1.01e-07, 2.4e-08, 1.533e-06, 2e-06, 2e-07, 1e6, 35000000.0 / 19.0, 5e7,
     false},
    {1e-06, 100000, 1.1e-06, 200000, 2e-07, 2.4e-08, 4.8e-06, 2e-06, 3e-07, 1e6, 426000, 5e7, true},
}};

using In = PidInputSignalType_enum;
using Out = PidOutputSignalType_enum;
using InputTable = std::vector<std::pair<int64_t, In>>;
using OutputTable = std::vector<std::pair<int64_t, Out>>;

const InputTable& inputsOf(Family family) {
  static const InputTable rmd = {{0, In::Demod}, {1, In::Demod},  {2, In::Demod},       {3, In::Demod},
                                 {4, In::AuxIn}, {5, In::AuxOut}, {6, In::AuCartesian}, {7, In::AuPolar}};
  static const InputTable kvt = {{0, In::Demod},  {1, In::Demod},       {2, In::Demod},   {3, In::Demod}, {4, In::AuxIn},
                                 {5, In::PidOut}, {6, In::AuCartesian}, {7, In::AuPolar}, {9, In::PidOut}};
  static const InputTable nx4mak = {{3, In::Demod}};
  static const InputTable nx4 = {{0, In::Demod},           {1, In::Demod},      {2, In::Demod},
                                 {3, In::Demod},           {4, In::AuxIn},      {5, In::AuxOut},
                                 {6, In::ModulationIndex}, {7, In::DualFrequencyTracking},
                                 {8, In::DemodXDiff},      {9, In::DemodZDiff}, {10, In::OscFrequency}};
  switch (family) {
    case Family::Rmd:
    case Family::Pz:
      return rmd;
    case Family::Kvt:
      return kvt;
    case Family::Nx4Mak:
      return nx4mak;
    case Family::Nx4:
      break;
  }
  return nx4;
}

const OutputTable& outputsOf(Family family, bool dxr) {
  static const OutputTable rmd = {{0, Out::SigOutAmplitude}, {1, Out::SigOutAmplitude}, {2, Out::OscFrequency},
                                  {3, Out::DemodPhase},      {5, Out::AuxOutOffset},    {7, Out::SigOutOffset}};
  static const OutputTable dxrTable = {{0, Out::SigOutAmplitude}, {1, Out::SigOutAmplitude}, {2, Out::OscFrequency},
                                       {3, Out::DemodPhase},      {5, Out::AuxOutOffset},    {7, Out::SigOutOffset},
                                       {11, Out::SigOutAmplitude}};
  static const OutputTable pz = {{0, Out::SigOutAmplitude}, {2, Out::OscFrequency}, {3, Out::DemodPhase},
                                 {5, Out::AuxOutOffset},    {7, Out::SigOutOffset}};
  static const OutputTable nx4mak = {{0, Out::OscFrequency}};
  static const OutputTable nx4 = {{0, Out::SigOutAmplitude}, {1, Out::SigOutAmplitude}, {2, Out::OscFrequency},
                                  {3, Out::AuxOutOffset},    {4, Out::Dio}};
  switch (family) {
    case Family::Rmd:
      return rmd;
    case Family::Kvt:
      return dxr ? dxrTable : rmd;
    case Family::Pz:
      return pz;
    case Family::Nx4Mak:
      return nx4mak;
    case Family::Nx4:
      break;
  }
  return nx4;
}

}  // namespace

void DeviceParams::setDeviceType(const std::string& type) {
  deviceType = type;
  inputSignalTypes.clear();
  outputSignalTypes.clear();
  Family family;
  if (type.starts_with("RMD")) {
    family = Family::Rmd;
  } else if (type.starts_with("KVT") || type.starts_with("BLQ") || type.starts_with("DXR")) {
    family = Family::Kvt;
  } else if (type.starts_with("PZ")) {
    family = Family::Pz;
  } else if (boost::algorithm::iequals(type, "NX4MAK")) {
    family = Family::Nx4Mak;
  } else if (boost::algorithm::istarts_with(type, "NX4") || boost::algorithm::iequals(type, "DEFAULT")) {
    family = Family::Nx4;
  } else {
    LogRecord(Severity::error) << "Device has unknown device type '" << type << "'.";
    throw VXAPIException("Unknown device type.");
  }
  const FamilyValues& v = kValues[static_cast<size_t>(family)];
  auxInDelay = v.auxInDelay;
  auxInBandwidth = v.auxInBandwidth;
  auxOutDelay = v.auxOutDelay;
  auxOutBandwidth = v.auxOutBandwidth;
  inputDelay = v.inputDelay;
  directInputDelay = v.directInputDelay;
  demodDelay = v.demodDelay;
  outputDelay = v.outputDelay;
  oscDelay = v.oscDelay;
  maxDLimitBandwidth = v.maxDLimitBandwidth;
  maxPidRate = v.maxPidRate;
  systemBandwidth = v.systemBandwidth;
  phaseInverted = v.phaseInverted;
  for (const auto& [selector, kind] : inputsOf(family)) {
    inputSignalTypes[selector] = kind;
  }
  for (const auto& [selector, kind] : outputsOf(family, type.starts_with("DXR"))) {
    outputSignalTypes[selector] = kind;
  }
}

}  // namespace oxmira::detail
