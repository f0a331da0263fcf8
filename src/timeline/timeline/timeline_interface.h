#pragma once
// The entry of the timeline compiler, as the timeline module sees it: a timeline document of either format
// is read once, and then yields its Tarv program, its AWG core, its node settings (written through a device
// access), its acquisition settings and the start times of its measurements.
//
//   Timeline timeline(device.hasAwgOption(), std::make_unique<Timing>(constants));
//   timeline.readJson(document);      // throws on any error, the last document's results kept
//   compileAndUpload(timeline.getTarv(), timeline.getAwgCore());
//   timeline.setNodes(deviceAccess);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timeline/timeline/timeline2/daq/get_device_config.h"
#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira {

class DeviceAccessInterface;

class TimelineInterface {
 public:
  // Measurement line name ("demod0") to the start times of its measurements, in seconds.
  using MeasurementTiming = timelinelib::daq::MeasurementTiming;

  virtual ~TimelineInterface() = default;

  virtual void readJson(const std::string& text) = 0;
  virtual void readJsonFromFile(const std::string& path) = 0;
  // The program of the last document; empty before the first.
  virtual std::string getTarv() const = 0;
  virtual uint64_t getAwgCore() const = 0;
  // What the last read changed of the document without refusing it (a sweep that keeps fewer points than it
  // asked for), one text each, for the caller to tell the user; a read does not log them itself.
  virtual std::vector<std::string> getWarnings() const { return {}; }
  // The intermediate sequence of the last document when it was a block tree; null otherwise.
  virtual const timelinelib::ir::Sequence* getIrSequence() const = 0;
  // The acquisition of demodulator or PID controller `index`; none when the timeline does not measure on it.
  virtual std::optional<timelinelib::daq::DeviceConfig::Demod> getDemodConfig(uint32_t index) const = 0;
  virtual std::optional<timelinelib::daq::DeviceConfig::Pid> getPidConfig(uint32_t index) const = 0;
  virtual void setNodes(DeviceAccessInterface& device) const = 0;
  // Reads the device and throws when the timeline cannot run on it: an element-list document's trigger outputs, a
  // block-tree document's signal outputs and oscillators.
  virtual void checkParameters(DeviceAccessInterface& device) const = 0;
  virtual const MeasurementTiming& getMeasurementTiming() const = 0;
};

}  // namespace oxmira
