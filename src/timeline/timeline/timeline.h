#pragma once
// `Timeline`, the timeline compiler behind `TimelineInterface` (timeline_interface.h). A document passes the
// size and depth bounds of timeline text and the schema of its format, then takes the road of its format:
// a block tree is lowered to the intermediate sequence and generated into program, waveforms, node settings,
// acquisition settings and measurement timing; an element list is read into its flow and modulation, which
// yield program text and node settings themselves.
//
// Every result of a read is built aside and replaces the last document's only when the whole read succeeds:
// a failing read changes nothing, and a read of one format clears the results of the other. Only the
// system's exceptions leave a read. The facade runs on the caller's thread and takes no locks: calls on one
// timeline must not overlap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/timeline2/tarv/device_config.h"
#include "timeline/timeline/timeline_interface.h"

namespace oxmira {

namespace timelinelib {
class JsonValidator;
class Modulation;
class TimelineFlow;
}  // namespace timelinelib

class Timeline final : public TimelineInterface {
 public:
  // The program text and its node settings, in the order generated.
  struct SequencerConfig {
    std::string program;
    std::vector<timelinelib::tarv::NodeSetting> nodes;
  };

  // `awgOption`: whether the instrument has the AWG option (pulses need it).
  Timeline(bool awgOption, std::unique_ptr<TimingInterface> timing);
  ~Timeline() override;
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // JSON errors and the bounds of timeline text, JsonSchemaError, and the readers' and generator's errors
  // (VXIOException "The AWG option is needed to use pulses in a Timeline." for a block tree with pulses on an
  // instrument without the option).
  void readJson(const std::string& text) override;
  // The file's text; VXIOException for a file that is no regular file or longer than timeline text may be.
  void readJsonFromFile(const std::string& path) override;
  std::string getTarv() const override;
  uint64_t getAwgCore() const override { return awgCore_; }
  std::vector<std::string> getWarnings() const override { return warnings_; }
  const timelinelib::ir::Sequence* getIrSequence() const override { return irSequence_.get(); }
  std::optional<timelinelib::daq::DeviceConfig::Demod> getDemodConfig(uint32_t index) const override;
  std::optional<timelinelib::daq::DeviceConfig::Pid> getPidConfig(uint32_t index) const override;
  // The program's node settings (or the flow's and its modulation's), then the acquisition settings.
  void setNodes(DeviceAccessInterface& device) const override;
  void checkParameters(DeviceAccessInterface& device) const override;
  const MeasurementTiming& getMeasurementTiming() const override { return measurementTiming_; }

  // The event list of an element-list document; VXIOException "The event list is not supported for the new
  // json." otherwise.
  std::string getEventList() const;
  // The program and node settings of a sequence on AWG core `awgCore`.
  SequencerConfig getSequencerConfig(const timelinelib::ir::Sequence& sequence, uint32_t awgCore) const;

 private:
  void readBlockTree(const boost::json::value& document);
  void readElementList(boost::json::value document);

  const bool awgOption_;
  const std::unique_ptr<TimingInterface> timing_;
  const std::unique_ptr<timelinelib::JsonValidator> validator_;
  std::unique_ptr<timelinelib::TimelineFlow> flow_;
  std::unique_ptr<timelinelib::Modulation> modulation_;
  std::unique_ptr<timelinelib::ir::Sequence> irSequence_;
  std::vector<std::string> warnings_;
  std::unique_ptr<SequencerConfig> sequencerConfig_;
  std::unique_ptr<timelinelib::daq::DeviceConfig> daqConfig_;
  MeasurementTiming measurementTiming_;
  uint64_t awgCore_ = 0;
};

}  // namespace oxmira
