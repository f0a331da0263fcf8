#include "timeline/timeline/elements/trigger/trigger.h"

#include <array>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "errors/exception.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/event_list.h"
#include "timeline/timeline/waveforms/awg_waveform_conversion.h"

namespace oxmira {

std::span<const std::pair<timelinelib::TriggerSink, std::string_view>>
EnumStringMapping<timelinelib::TriggerSink>::get() {
  using timelinelib::TriggerSink;
  static constexpr std::array<std::pair<TriggerSink, std::string_view>, 15> names = {{
      {TriggerSink::Scope, "scope"},   {TriggerSink::Demod0, "demod0"}, {TriggerSink::Demod1, "demod1"},
      {TriggerSink::Demod2, "demod2"}, {TriggerSink::Demod3, "demod3"}, {TriggerSink::Demod4, "demod4"},
      {TriggerSink::Demod5, "demod5"}, {TriggerSink::Demod6, "demod6"}, {TriggerSink::Demod7, "demod7"},
      {TriggerSink::Demods, "demods"}, {TriggerSink::Pid0, "pid0"},     {TriggerSink::Pid1, "pid1"},
      {TriggerSink::Pid2, "pid2"},     {TriggerSink::Pid3, "pid3"},     {TriggerSink::Pids, "pids"},
  }};
  return names;
}

std::span<const std::pair<timelinelib::TriggerSource, std::string_view>>
EnumStringMapping<timelinelib::TriggerSource>::get() {
  using timelinelib::TriggerSource;
  static constexpr std::array<std::pair<TriggerSource, std::string_view>, 5> names = {{
      {TriggerSource::TrigIn1, "trigIn1"},
      {TriggerSource::TrigIn2, "trigIn2"},
      {TriggerSource::TrigIn3, "trigIn3"},
      {TriggerSource::TrigIn4, "trigIn4"},
      {TriggerSource::SwTrigger, "swTrigger"},
  }};
  return names;
}

std::span<const std::pair<timelinelib::TriggerSlope, std::string_view>>
EnumStringMapping<timelinelib::TriggerSlope>::get() {
  using timelinelib::TriggerSlope;
  static constexpr std::array<std::pair<TriggerSlope, std::string_view>, 6> names = {{
      {TriggerSlope::None, "none"},
      {TriggerSlope::Low, "low"},
      {TriggerSlope::High, "high"},
      {TriggerSlope::Rising, "rising"},
      {TriggerSlope::Falling, "falling"},
      {TriggerSlope::Either, "either"},
  }};
  return names;
}

namespace timelinelib {

namespace {

constexpr std::chrono::nanoseconds kTriggerWait{64};
constexpr std::chrono::nanoseconds kWaitForTriggerWait{16};
constexpr uint64_t kHighestTriggerChannel = 3;

// The value of the text under `key`; VXIOException "Unknown <key> in waitForTrigger: <text>." otherwise.
template <class T>
T readTriggerSetting(const boost::json::object& element, const std::string& key) {
  const std::string text = readString(element.at(key));
  const auto value = doFromString<T>(text);
  if (!value) {
    throwWithLocation(VXIOException("Unknown " + key + " in waitForTrigger: " + text + "."));
  }
  return *value;
}

}  // namespace

Trigger::Trigger(std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Trigger(duration, timing, false) {}

Trigger::Trigger(std::chrono::nanoseconds duration, const TimingInterface& timing, bool skipDelay)
    : Element(duration, timing), skipDelay_(skipDelay), delay_(duration, timing) {}

Trigger::Trigger(const TimingInterface& timing) : Trigger(kTriggerWait, timing) {}

std::string Trigger::getDefinitionCode() const {
  return skipDelay_ ? std::string() : delay_.getDefinitionCode();
}

std::string Trigger::getExecutionCode() const {
  std::string code = skipDelay_ ? std::string() : delay_.getExecutionCode() + "\n";
  return code + getCommand() + "(" + getParameters() + ");";
}

void Trigger::addCommandEntries(EventList& list) const {
  if (!skipDelay_) {
    delay_.addEntryToEventList(list);
  }
  list.addEntry(getCommand(), timing_.timeToSamples(std::chrono::nanoseconds(0)), getAdditionalEventListParameters());
}

MeasurementTrigger::MeasurementTrigger(int32_t sinks, const TimingInterface& timing) : Trigger(timing), sinks_(sinks) {}

MeasurementTrigger::MeasurementTrigger(int32_t sinks, const TimingInterface& timing, std::chrono::nanoseconds duration,
                                       bool skipDelay)
    : Trigger(duration, timing, skipDelay), sinks_(sinks) {}

EventListParams MeasurementTrigger::getAdditionalEventListParameters() const {
  return {{"value", boost::json::value(static_cast<int64_t>(sinks_))}};
}

void MeasurementTrigger::addEntryToEventList(EventList& list) const {
  addCommandEntries(list);
}

thread_local uint64_t WaitForTrigger::triggerCounter = 0;

WaitForTrigger::WaitForTrigger(TriggerSource source, TriggerSlope slope, const TimingInterface& timing)
    : Trigger(kWaitForTriggerWait, timing), source_(source), slope_(slope), triggerIndex_(triggerCounter++) {
  if (triggerCounter > kMaxWaitForTriggers) {
    throwWithLocation(
        VXIOException(fmt::format("Only {} waitForTrigger per channel allowed.", kMaxWaitForTriggers)));
  }
}

void WaitForTrigger::resetCounter() {
  triggerCounter = 0;
}

void WaitForTrigger::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  const std::string base = fmt::format("raw/awgs/{}/awgtriggers/{}/", awgIndex, triggerIndex_);
  device.set(base + "source", static_cast<long long>(source_));
  device.set(base + "slope", static_cast<long long>(slope_));
}

EventListParams WaitForTrigger::getAdditionalEventListParameters() const {
  return {{"triggerIndex", boost::json::value(triggerIndex_)},
          {"source", boost::json::value(std::string(enumToString(source_)))},
          {"slope", boost::json::value(std::string(enumToString(slope_)))}};
}

void WaitForTrigger::addEntryToEventList(EventList& list) const {
  addCommandEntries(list);
}

void WaitForTrigger::updateEventList(EventList& list) const {
  addEntryToEventList(list);
  list.resetTime();
}

OutputTrigger::OutputTrigger(std::chrono::nanoseconds duration, const std::vector<uint64_t>& channels,
                             const TimingInterface& timing)
    : Pulse(duration, timing),
      markerI_(VariableGenerator::get(kMarkerPrefix)),
      markerQ_(VariableGenerator::get(kMarkerPrefix)),
      channels_(channels) {
  if (channels_.empty()) {
    throwWithLocation(VXIOException("At least one output trigger channel must be specified."));
  }
  for (const uint64_t channel : channels_) {
    if (channel > kHighestTriggerChannel) {
      throwWithLocation(
          VXIOException(fmt::format("Output trigger channel must be in range [0, {}].", kHighestTriggerChannel)));
    }
  }
}

std::string OutputTrigger::getDefinitionCode() const {
  return fmt::format("wave {0} = {1}({2}, {3});\nwave {4} = {1}({2}, {5});", markerI_, kMarkerCommand, samples_,
                     markerBitsI(channels_), markerQ_, markerBitsQ(channels_));
}

void OutputTrigger::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  setOutputSources(channels_, device, awgIndex);
}

void OutputTrigger::checkParameters(DeviceAccessInterface& device) const {
  checkOutputChannels(channels_, device);
}

void OutputTrigger::addEntryToEventList(EventList& list) const {
  list.addEntry(kMarkerCommand, samples_,
                {{"markerValue", boost::json::value(markerWord(channels_))}});
}

void WaitOnGrid::addEntryToEventList(EventList& list) const {
  list.addEntry(kWaitOnGridCommand, timing_.timeToSamples(std::chrono::nanoseconds(0)));
}

void WaitOnGrid::updateEventList(EventList& list) const {
  addEntryToEventList(list);
  list.resetTime();
}

std::string SyncTimelines::getExecutionCode() const {
  return fmt::format("{}();\n{}();", kSyncCommand, kWaitOnGridCommand);
}

void SyncTimelines::addEntryToEventList(EventList& list) const {
  list.addEntry(kSyncCommand, timing_.timeToSamples(std::chrono::nanoseconds(0)));
  list.addEntry(kWaitOnGridCommand, timing_.timeToSamples(std::chrono::nanoseconds(0)));
}

void SyncTimelines::updateEventList(EventList& list) const {
  addEntryToEventList(list);
  list.resetTime();
}

std::unique_ptr<MeasurementTrigger> createMeasurementTrigger(const boost::json::object& element,
                                                             const TimingInterface& timing) {
  checkRequiredValues({"sinks"}, element, "MeasurementTrigger");
  const auto& sinks = element.at("sinks").as_array();
  if (sinks.empty()) {
    throwWithLocation(VXIOException("Value for 'sinks' cannot be empty."));
  }
  int32_t mask = 0;
  for (const auto& item : sinks) {
    const std::string name = readString(item);
    const auto sink = doFromString<TriggerSink>(name);
    if (!sink) {
      throwWithLocation(VXIOException("Unknown sink in MeasurementTrigger: '" + name + "'."));
    }
    mask |= static_cast<int32_t>(*sink);
  }
  return std::make_unique<MeasurementTrigger>(mask, timing);
}

std::unique_ptr<OutputTrigger> createOutputTrigger(const boost::json::object& element, const TimingInterface& timing) {
  checkRequiredValues({"duration", "channels"}, element, "Trigger Output");
  const auto duration = secToNanoSec(toDouble(element.at("duration")));
  std::vector<uint64_t> channels;
  for (const auto& channel : element.at("channels").as_array()) {
    channels.push_back(channel.to_number<uint64_t>());
  }
  return std::make_unique<OutputTrigger>(duration, channels, timing);
}

std::unique_ptr<WaitForTrigger> createWaitForTrigger(const boost::json::object& element, const TimingInterface& timing) {
  checkRequiredValues({"source", "slope"}, element, "waitForTrigger");
  const auto source = readTriggerSetting<TriggerSource>(element, "source");
  const auto slope = readTriggerSetting<TriggerSlope>(element, "slope");
  return std::make_unique<WaitForTrigger>(source, slope, timing);
}

std::unique_ptr<WaitOnGrid> createWaitOnGrid(const TimingInterface& timing) {
  return std::make_unique<WaitOnGrid>(timing);
}

std::unique_ptr<SyncTimelines> createSyncTimelines(const TimingInterface& timing) {
  return std::make_unique<SyncTimelines>(timing);
}

}  // namespace timelinelib
}  // namespace oxmira
