#pragma once
// The device around a generated program: the AWG core it plays on (the index of its one signal-generator
// line), whether it plays pulses at all, the trigger outputs it drives, and the node settings of the core's
// gain, the waveforms' samples and the trigger outputs' sources.
//
// Not to be mixed up with the acquisition settings of the same names in `daq::` (daq/get_device_config.h).

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/ir/sequence.h"
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"

namespace oxmira {
class DeviceAccessInterface;
}

namespace oxmira::timelinelib::tarv {

// Most oscillators, signal outputs and measurement units of a kind an instrument is asked for when one it lacks
// is named with those it has.
inline constexpr uint32_t kMaxOscillatorsCounted = 64;
inline constexpr uint32_t kMaxSignalOutputsCounted = 64;
inline constexpr uint32_t kMaxMeasurementUnitsCounted = 64;

struct DeviceConfig {
  // The trigger outputs the sequence drives, ascending.
  std::set<uint32_t> triggerOutputChannels;
};

using NodeValue = std::variant<int64_t, double, std::vector<uint16_t>>;
// A node path relative to the device ("/raw/awgs/0/gain") and its value.
using NodeSetting = std::pair<std::string, NodeValue>;

// The index of the sequence's signal-generator line; 0 without any. VXIOException "Unexpected number of signal
// generator lines, at most 1 is supported." when a leaf segment has several or two leaves use different ones.
uint32_t getAwgCore(const ir::Sequence& sequence);
// Refuses, with VXIOException, a command whose oscillator the instrument does not have ("The sweep or command
// target osc9 is not on the instrument: it has 4 oscillators, osc0 to osc3."), so that the document fails when
// it is checked against the instrument and not later as a compile error of the generated program.
void checkCommandTargets(const ir::Sequence& sequence, DeviceAccessInterface& device);
// Refuses, with VXIOException, a signal-generator line on an output the instrument does not have ("The signal
// output sigout1 is not on the instrument: it has 1 signal output, sigout0."): the line's output is the AWG
// core that plays it, and a core the instrument lacks would otherwise fail only once the experiment runs.
void checkSignalOutputs(const ir::Sequence& sequence, DeviceAccessInterface& device);
// Refuses, with VXIOException, a measurement line of a unit the instrument does not have ("The measurement unit
// demod7 is not on the instrument: it has 4 demodulators, demod0 to demod3."), found by the rate node its arming
// sets, so that the document fails when it is checked and not once the experiment starts.
void checkMeasurementUnits(const ir::Sequence& sequence, DeviceAccessInterface& device);
// Whether any leaf segment plays a pulse.
bool hasPulse(const ir::Sequence& sequence);
// The trigger outputs of every leaf segment's trigger-output lines, gated or not.
DeviceConfig getDeviceConfig(const ir::Sequence& sequence);
// With the AWG option the core's gain (1.0); each waveform's samples under its index; each trigger output's
// source (24 + 4 × core + output), outputs ascending.
std::vector<NodeSetting> getDeviceNodes(const DeviceConfig& config,
                                        std::vector<std::pair<uint32_t, std::vector<uint16_t>>> waveforms,
                                        uint32_t awgIndex, bool awgOption);

}  // namespace oxmira::timelinelib::tarv
