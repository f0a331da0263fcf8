/*
 * Reads a timeline document in either of two formats and serves its program text, node settings
 * and checks. `readJson` parses, validates and then branches to `readBlockTree` or
 * `readElementList`. Which results are set records the format: `sequencerConfig_`, `irSequence_`
 * and `daqConfig_` belong to a block tree, `flow_` and `modulation_` to an element list. The other
 * methods branch on these pointers, so a read has to come first; until then the program is empty
 * and `setNodes` writes nothing.
 */
#include "timeline/timeline/timeline.h"

#include <fmt/format.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/value.hpp>
#include <exception>

#include "errors/exception.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/json_parser.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"
#include "timeline/timeline/timeline2/json/timeline.h"
#include "timeline/timeline/timeline2/is_timeline2.h"
#include "timeline/timeline/timeline2/tarv/device_config.h"
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"
#include "utils/filesystem/files.h"

namespace oxmira {

namespace {

// Looks up one unit in the map that the member pointer `units` selects, so demodulators and PIDs
// share the code. The entry is returned as a copy and stays valid after the next read. A null
// `config`, as after reading an element list, gives the same empty result as an unknown index.
template <class Entry>
std::optional<Entry> entryOf(const timelinelib::daq::DeviceConfig* config,
                             std::map<uint32_t, Entry> timelinelib::daq::DeviceConfig::*units, uint32_t index) {
  if (config == nullptr) {
    return std::nullopt;
  }
  const auto found = (config->*units).find(index);
  return found == (config->*units).end() ? std::nullopt : std::optional<Entry>(found->second);
}

void writeNode(DeviceAccessInterface& device, const std::string& path, int64_t value) {
  // `int64_t` is `long` on some platforms, so the cast makes sure the argument is a `long long`.
  device.set(path, static_cast<long long>(value));
}
void writeNode(DeviceAccessInterface& device, const std::string& path, double value) {
  device.set(path, value);
}
void writeNode(DeviceAccessInterface& device, const std::string& path, const std::vector<uint16_t>& value) {
  device.set(path, value);
}

// Writes the settings in the order they are held. The visit picks the `writeNode` overload at
// compile time, so a new value type in the setting's variant needs an overload that accepts it.
template <class Settings>
void writeNodes(DeviceAccessInterface& device, const Settings& settings) {
  for (const auto& setting : settings) {
    std::visit([&](const auto& held) { writeNode(device, setting.first, held); }, setting.second);
  }
}

}  // namespace

Timeline::Timeline(bool awgOption, std::unique_ptr<TimingInterface> timing)
    : awgOption_(awgOption),
      timing_(std::move(timing)),
      validator_(std::make_unique<timelinelib::JsonValidator>()) {}

// Defined here because the header only forward-declares `JsonValidator`, `Modulation` and
// `TimelineFlow`, and a `unique_ptr` needs the complete type to delete its object.
Timeline::~Timeline() = default;

void Timeline::readJson(const std::string& text) {
  try {
    boost::json::value document = timelinelib::parseTimelineJson(text);
    // Validation comes before the choice of format, so both readers work on a document that has
    // passed it.
    validator_->validate(document);
    if (timelinelib::isTimeline2(document)) {
      readBlockTree(document);
    } else {
      readElementList(std::move(document));
    }
  } catch (const Exception&) {
    // This handler has to stand before the one for `std::exception`, so that an error of the
    // system goes out with its own type instead of being wrapped again.
    throw;
  } catch (const std::exception& error) {
    // Only the system's exceptions leave a read.
    throwWithLocation(VXIOException(timelinelib::readErrorText(error)));
  }
}

void Timeline::readBlockTree(const boost::json::value& document) {
  std::vector<std::string> warnings;
  auto sequence = std::make_unique<timelinelib::ir::Sequence>(
      timelinelib::block_tree::transformToIr(document, *timing_, &warnings));
  // The test runs on the lowered sequence and before any program is generated, so a missing option
  // is reported ahead of generator errors.
  if (!awgOption_ && timelinelib::tarv::hasPulse(*sequence)) {
    throwWithLocation(VXIOException("The AWG option is needed to use pulses in a Timeline."));
  }
  const uint32_t awgCore = timelinelib::tarv::getAwgCore(*sequence);
  auto sequencerConfig = std::make_unique<SequencerConfig>(getSequencerConfig(*sequence, awgCore));
  auto daqConfig = std::make_unique<timelinelib::daq::DeviceConfig>(
      timelinelib::daq::getDeviceConfig(*sequence, *timing_));
  MeasurementTiming measurementTiming = timelinelib::daq::extractMeasurementTiming(*sequence, *timing_);

  // Only resets and moves of finished results follow from here; a step that can fail belongs above
  // this line.
  flow_.reset();
  modulation_.reset();
  irSequence_ = std::move(sequence);
  warnings_ = std::move(warnings);
  sequencerConfig_ = std::move(sequencerConfig);
  daqConfig_ = std::move(daqConfig);
  measurementTiming_ = std::move(measurementTiming);
  awgCore_ = awgCore;
}

void Timeline::readElementList(boost::json::value document) {
  const timelinelib::JsonParser parser(std::move(document));
  // Without the AWG option the document's modulation is not read.
  std::unique_ptr<timelinelib::Modulation> modulation = awgOption_ ? parser.getModulation() : nullptr;
  // Without a modulation the flow is read with complex pulses, and the last flag tells it that
  // there was none.
  const timelinelib::PulseInfo pulseInfo{
      modulation ? modulation->getPulseType() : timelinelib::PulseType::Complex, awgOption_, modulation != nullptr};
  auto flow = parser.getTimelineFlow(*timing_, pulseInfo);
  const uint64_t awgCore = parser.getAwgCore();

  // `getTarv` and `setNodes` look at `sequencerConfig_` before `flow_`, so one left from an
  // earlier block tree would hide the new flow.
  irSequence_.reset();
  warnings_.clear();
  sequencerConfig_.reset();
  daqConfig_.reset();
  measurementTiming_.clear();
  flow_ = std::move(flow);
  modulation_ = std::move(modulation);
  awgCore_ = awgCore;
}

void Timeline::readJsonFromFile(const std::string& path) {
  boost::system::error_code error;
  const auto status = boost::filesystem::status(path, error);
  // A file that cannot be read fails in the file reader, with its error.
  if (!error && status.type() != boost::filesystem::file_not_found) {
    // The status follows symbolic links: a link to a regular file passes, a directory or a pipe is
    // refused before it is opened.
    if (status.type() != boost::filesystem::regular_file) {
      throwWithLocation(VXIOException(fmt::format("The timeline file '{}' is no regular file.", path)));
    }
    const uintmax_t size = boost::filesystem::file_size(path, error);
    // The size is checked before the text is loaded into memory. A file of exactly the limit
    // passes, and a failed size query is left to the file reader.
    if (!error && size > timelinelib::kMaxTimelineJsonBytes) {
      throwWithLocation(VXIOException(fmt::format("The timeline file '{}' of {} bytes is longer than the limit of {} bytes.",
                                                  path, size, timelinelib::kMaxTimelineJsonBytes)));
    }
  }
  readJson(readBin(path));
}

std::string Timeline::getTarv() const {
  if (sequencerConfig_) {
    return sequencerConfig_->program;
  }
  // The flow produces its program text on request, while a block tree's program was generated
  // during the read.
  return flow_ ? flow_->getTarv() : std::string();
}

std::optional<timelinelib::daq::DeviceConfig::Demod> Timeline::getDemodConfig(uint32_t index) const {
  return entryOf(daqConfig_.get(), &timelinelib::daq::DeviceConfig::demods, index);
}

std::optional<timelinelib::daq::DeviceConfig::Pid> Timeline::getPidConfig(uint32_t index) const {
  return entryOf(daqConfig_.get(), &timelinelib::daq::DeviceConfig::pids, index);
}

void Timeline::setNodes(DeviceAccessInterface& device) const {
  if (sequencerConfig_) {
    writeNodes(device, sequencerConfig_->nodes);
  } else if (flow_) {
    flow_->setNodes(device, awgCore_);
    // A flow without pulses leaves the modulation nodes untouched, and so is not refused for an
    // AWG core that has no signal generator.
    if (modulation_ && flow_->containsPulse()) {
      modulation_->setNodes(device, awgCore_);
    }
  }
  // Set only by a block tree, so this adds to the first branch above and never to the flow's. The
  // cast loses nothing, since `readBlockTree` got the core as a `uint32_t`.
  if (daqConfig_) {
    writeNodes(device, timelinelib::daq::getDeviceNodes(*daqConfig_, static_cast<uint32_t>(awgCore_)));
  }
}

void Timeline::checkParameters(DeviceAccessInterface& device) const {
  // At most one of the two branches runs, because a read of either format resets the pointer of
  // the other.
  if (flow_) {
    flow_->checkParameters(device);
  }
  if (irSequence_) {
    timelinelib::tarv::checkSignalOutputs(*irSequence_, device);
    timelinelib::tarv::checkCommandTargets(*irSequence_, device);
    timelinelib::tarv::checkMeasurementUnits(*irSequence_, device);
  }
}

std::string Timeline::getEventList() const {
  if (!flow_) {
    throwWithLocation(VXIOException("The event list is not supported for the new json."));
  }
  return flow_->getEventList();
}

// Uses only the timing and the AWG option of this object, not the results of a read.
// `readBlockTree` can therefore call it before it replaces anything, and it works for any sequence
// passed in.
Timeline::SequencerConfig Timeline::getSequencerConfig(const timelinelib::ir::Sequence& sequence,
                                                       uint32_t awgCore) const {
  const timelinelib::tarv::InstrumentConstants constants{timing_->minNumSamples(), timing_->maxNumSamplesPlayZero()};
  timelinelib::tarv::TarvArtifacts artifacts = timelinelib::tarv::generateTarv(sequence, constants);
  const timelinelib::tarv::DeviceConfig deviceConfig = timelinelib::tarv::getDeviceConfig(sequence);
  return {std::move(artifacts.program), timelinelib::tarv::getDeviceNodes(deviceConfig, std::move(artifacts.waveforms),
                                                                          awgCore, awgOption_)};
}

}  // namespace oxmira
