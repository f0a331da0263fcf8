/*
 * Checks a sequence against the instrument it is meant for and derives the core and node settings
 * it needs. The functions that take a sequence visit its leaves through forEachLeaf. The three
 * checks first gather the distinct targets in a set, then probe the device for each in ascending
 * order and throw at the first one missing, with a text that counts what the instrument does have.
 * The trigger channels that getDeviceConfig collects feed getDeviceNodes, which builds the
 * settings without touching the device.
 */
#include "timeline/timeline/timeline2/tarv/device_config.h"

#include <fmt/format.h>

#include <optional>

#include "errors/exception.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/timeline2/daq/get_device_config.h"
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"

namespace oxmira::timelinelib::tarv {

namespace {

// Serves both refusals of getAwgCore: two lines within one leaf, and different lines in different
// leaves.
[[noreturn]] void throwSignalGeneratorCount() {
  throwWithLocation(VXIOException("Unexpected number of signal generator lines, at most 1 is supported."));
}

// Whether the instrument has the oscillator: a node it lacks answers with the not-found code.
bool hasOscillator(DeviceAccessInterface& device, uint32_t index) {
  // The value read is dropped; what counts is whether the node answers.
  return hasNode([&] { (void)device.getDouble(fmt::format("oscs/{}/freq", index)); });
}

// Whether the instrument has the signal output, by its switch.
bool hasSignalOutput(DeviceAccessInterface& device, uint32_t index) {
  return hasNode([&] { (void)device.get(fmt::format("sigouts/{}/on", index)); });
}

// What the instrument has of the units numbered from 0 that `has` finds, counted up to `most`, in the words
// the documents use: "it has no oscillator", "it has 1 oscillator, osc0", "it has 4 oscillators, osc0 to osc3".
template <class Has>
std::string unitsOf(uint32_t most, const char* unit, const char* name, Has has) {
  // Counting stops at the first index not found, so units 0, 1 and 3 would count as 2. It also
  // stops at `most`, which bounds the number of probes and is then the count reported.
  uint32_t count = 0;
  while (count < most && has(count)) ++count;
  if (count == 0) return fmt::format("it has no {}", unit);
  if (count == 1) return fmt::format("it has 1 {}, {}0", unit, name);
  // The plural is formed by adding an s, so `unit` must be a word or phrase for which that works.
  // The last index is one below the count because numbering starts at 0.
  return fmt::format("it has {} {}s, {}0 to {}{}", count, unit, name, name, count - 1);
}

// Probes the device once more from index 0 on, a cost paid only when a check has already failed.
std::string oscillatorsOf(DeviceAccessInterface& device) {
  return unitsOf(kMaxOscillatorsCounted, "oscillator", "osc",
                 [&](uint32_t index) { return hasOscillator(device, index); });
}

std::string signalOutputsOf(DeviceAccessInterface& device) {
  return unitsOf(kMaxSignalOutputsCounted, "signal output", "sigout",
                 [&](uint32_t index) { return hasSignalOutput(device, index); });
}

// A measurement unit of the instrument: what the document names it, what it is called, and the folder of its
// nodes (the one the units' settings are made in), whose rate node, which its arming sets, the instrument has
// exactly for the units it has.
struct MeasurementUnit {
  // Directly followed by the index in messages, as in demod0.
  const char* name;
  // Used in running text, where unitsOf may add a plural s, as in "2 demodulators".
  const char* unit;
  // A format pattern that takes the unit's index. The pointer is not owned, so the text from
  // unitFolder must outlive this struct.
  const char* folder;
};

MeasurementUnit measurementUnit(ir::MeasurementType type) {
  switch (type) {
    case ir::MeasurementType::Scope:
      return {"scope", "scope", daq::unitFolder(type)};
    case ir::MeasurementType::Demod:
      return {"demod", "demodulator", daq::unitFolder(type)};
    case ir::MeasurementType::Pid:
      return {"pid", "PID controller", daq::unitFolder(type)};
  }
  // Reached only by a value outside the listed types, since each case returns.
  throwWithLocation(VXIOException("Unknown measurement type."));
}

bool hasMeasurementUnit(DeviceAccessInterface& device, const MeasurementUnit& unit, uint32_t index) {
  // The pattern is known only at run time, so fmt cannot check it at compile time and has to be
  // told so with fmt::runtime.
  return hasNode([&] { (void)device.getDouble(fmt::format(fmt::runtime(unit.folder), index) + "/rate"); });
}

}  // namespace

void checkCommandTargets(const ir::Sequence& sequence, DeviceAccessInterface& device) {
  // A set, so an oscillator used by many commands is probed once, and of several missing ones the
  // lowest index is reported.
  std::set<uint32_t> oscillators;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    for (const auto& element : lines.commands) {
      const auto* command = std::get_if<ir::Command>(&element);
      // Elements of a command line that are no commands, and commands without parameters, name no
      // target; the parameters are dereferenced right below.
      if (command == nullptr || !command->params) continue;
      if (const auto* frequency = std::get_if<ir::SetOscillatorFrequency>(&command->params->command)) {
        oscillators.insert(frequency->oscillator);
      } else if (const auto* reset = std::get_if<ir::ResetOscPhase>(&command->params->command)) {
        // A phase reset can name several oscillators, and each of them is checked.
        oscillators.insert(reset->oscillators.begin(), reset->oscillators.end());
      }
    }
  });
  for (const uint32_t oscillator : oscillators) {
    if (!hasOscillator(device, oscillator)) {
      throwWithLocation(VXIOException(fmt::format("The sweep or command target osc{} is not on the instrument: {}.",
                                                  oscillator, oscillatorsOf(device))));
    }
  }
}

void checkSignalOutputs(const ir::Sequence& sequence, DeviceAccessInterface& device) {
  std::set<uint32_t> outputs;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    // The second part of the line's id is the output number. An output counts as used as soon as
    // it has a line, even if that line holds no pulse.
    for (const auto& [id, line] : lines.signalGenerators) outputs.insert(std::get<1>(id).value());
  });
  for (const uint32_t output : outputs) {
    if (!hasSignalOutput(device, output)) {
      throwWithLocation(VXIOException(fmt::format("The signal output sigout{} is not on the instrument: {}.", output,
                                                  signalOutputsOf(device))));
    }
  }
}

void checkMeasurementUnits(const ir::Sequence& sequence, DeviceAccessInterface& device) {
  std::set<ir::MeasurementId> units;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    for (const auto& [id, line] : lines.measurements) units.insert(id);
  });
  // The ids sort by type and then by index, so units of the same type are checked together.
  for (const auto& [type, index] : units) {
    const MeasurementUnit unit = measurementUnit(type);
    if (!hasMeasurementUnit(device, unit, index.value())) {
      // Counts units of the missing unit's own type only: a missing demodulator is answered with
      // the number of demodulators.
      const std::string has = unitsOf(kMaxMeasurementUnitsCounted, unit.unit, unit.name, [&](uint32_t i) {
        return hasMeasurementUnit(device, unit, i);
      });
      throwWithLocation(VXIOException(
          fmt::format("The measurement unit {}{} is not on the instrument: {}.", unit.name, index.value(), has)));
    }
  }
}

// Every leaf with a signal generator line must name the same index. Leaves with indices 1, none
// and 1 give 1, whereas 0 and 1 throw.
uint32_t getAwgCore(const ir::Sequence& sequence) {
  std::optional<uint32_t> core;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    if (lines.signalGenerators.empty()) {
      return;
    }
    if (lines.signalGenerators.size() > 1) {
      throwSignalGeneratorCount();
    }
    const uint32_t index = std::get<1>(lines.signalGenerators.begin()->first).value();
    // `core` is empty until the first leaf with a line, which therefore sets the index without a
    // comparison.
    if (core && *core != index) {
      throwSignalGeneratorCount();
    }
    core = index;
  });
  // A sequence without signal generator lines gets core 0, which the caller cannot tell from a
  // sequence that uses core 0.
  return core.value_or(0);
}

bool hasPulse(const ir::Sequence& sequence) {
  bool found = false;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    for (const auto& [id, line] : lines.signalGenerators) {
      for (const auto& element : line) {
        // Once true it stays true; the walk still visits the remaining leaves. Lines alone do not
        // count, because they may hold elements other than pulses.
        found = found || std::holds_alternative<ir::Pulse>(element);
      }
    }
  });
  return found;
}

DeviceConfig getDeviceConfig(const ir::Sequence& sequence) {
  DeviceConfig config;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    for (const auto& [id, line] : lines.triggerOutputs) {
      // Stored once per channel however many leaves use it, so getDeviceNodes makes one source
      // setting for each.
      config.triggerOutputChannels.insert(std::get<1>(id).value());
    }
  });
  return config;
}

// Takes the waveforms by value so that their samples can be moved into the settings; a caller that
// moves its vector in avoids copying them.
std::vector<NodeSetting> getDeviceNodes(const DeviceConfig& config,
                                        std::vector<std::pair<uint32_t, std::vector<uint16_t>>> waveforms,
                                        uint32_t awgIndex, bool awgOption) {
  std::vector<NodeSetting> nodes;
  // Room for every waveform and channel and for the one gain setting, so the vector does not
  // reallocate while it is filled.
  nodes.reserve(waveforms.size() + config.triggerOutputChannels.size() + 1);
  if (awgOption) {
    nodes.emplace_back(fmt::format("/raw/awgs/{}/gain", awgIndex), 1.0);
  }
  // The reference is not const, since a const one would turn the move below into a copy.
  for (auto& [index, samples] : waveforms) {
    nodes.emplace_back(fmt::format("/raw/awgs/{}/waveform/waves/{}", awgIndex, index), std::move(samples));
  }
  for (const uint32_t channel : config.triggerOutputChannels) {
    // Each core shifts the value by 4 and each channel by 1: core 1 with channel 2 gives 24 + 4 +
    // 2 = 30. The sum is made in int64_t, so the setting receives an integer, unlike the gain,
    // which is a double.
    nodes.emplace_back(fmt::format("/trigouts/{}/source", channel),
                       int64_t{24} + 4 * int64_t{awgIndex} + int64_t{channel});
  }
  return nodes;
}

}  // namespace oxmira::timelinelib::tarv
