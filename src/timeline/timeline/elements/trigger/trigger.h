#pragma once
// Elements for events outside the sequencer's own clock: a measurement trigger fires internal triggers of
// the measurement units, an output trigger raises trigger outputs through marker bits, a wait-for-trigger
// blocks until a trigger input or the software trigger fires, a wait-on-grid aligns execution with the
// measurement data grid, and a sync element waits for the synchronisation of the AWG cores. The waits
// start the event-list clock again, since the timeline cannot know when they end.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timeline/timeline/elements/delay/delay.h"
#include "timeline/timeline/elements/pulse/pulse.h"
#include "timeline/timeline/trigger_sink.h"
#include "utils/enum_string_mapping.h"

namespace oxmira::timelinelib {

enum class TriggerSource : int64_t {
  TrigIn1 = 0,
  TrigIn2 = 1,
  TrigIn3 = 2,
  TrigIn4 = 3,
  SwTrigger = 4,
};

enum class TriggerSlope : int64_t {
  None = 0,
  Low = 1,
  High = 2,
  Rising = 3,
  Falling = 4,
  Either = 5,
};

// Event-list types of the waits.
inline constexpr const char* kSyncCommand = "waitOnSync";
inline constexpr const char* kWaitOnGridCommand = "waitOnGrid";

// A command played after a short wait (unless the wait is skipped).
class Trigger : public Element {
 public:
  Trigger(std::chrono::nanoseconds duration, const TimingInterface& timing);
  Trigger(std::chrono::nanoseconds duration, const TimingInterface& timing, bool skipDelay);
  // 64 ns, with a wait of 64 ns.
  explicit Trigger(const TimingInterface& timing);

  std::string getDefinitionCode() const override;
  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return {}; }

  virtual std::string getCommand() const = 0;
  virtual std::string getParameters() const = 0;
  virtual EventListParams getAdditionalEventListParameters() const = 0;

 protected:
  // The wait's entry (unless skipped), then the command's entry.
  void addCommandEntries(EventList& list) const;

 private:
  bool skipDelay_;
  Delay delay_;
};

class MeasurementTrigger final : public Trigger {
 public:
  MeasurementTrigger(int32_t sinks, const TimingInterface& timing);
  MeasurementTrigger(int32_t sinks, const TimingInterface& timing, std::chrono::nanoseconds duration, bool skipDelay);

  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}
  std::string getCommand() const override { return "setInternalTrigger"; }
  std::string getParameters() const override { return std::to_string(sinks_); }
  EventListParams getAdditionalEventListParameters() const override;
  void addEntryToEventList(EventList& list) const override;

 private:
  int32_t sinks_;
};

// Most wait-for-trigger elements of one timeline.
inline constexpr uint64_t kMaxWaitForTriggers = 2;

class WaitForTrigger final : public Trigger {
 public:
  // Takes the next index of the per-thread counter; VXIOException beyond kMaxWaitForTriggers.
  WaitForTrigger(TriggerSource source, TriggerSlope slope, const TimingInterface& timing);

  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const override;
  std::string getCommand() const override { return "waitDigTrigger"; }
  std::string getParameters() const override { return std::to_string(triggerIndex_ + 1); }
  EventListParams getAdditionalEventListParameters() const override;
  void addEntryToEventList(EventList& list) const override;
  using Trigger::updateEventList;
  void updateEventList(EventList& list) const override;

  static void resetCounter();

 private:
  TriggerSource source_;
  TriggerSlope slope_;
  uint64_t triggerIndex_;
  static thread_local uint64_t triggerCounter;
};

class OutputTrigger final : public Pulse {
 public:
  OutputTrigger(std::chrono::nanoseconds duration, const std::vector<uint64_t>& channels, const TimingInterface& timing);

  std::string getDefinitionCode() const override;
  std::string getVars() const override { return markerI_ + ", " + markerQ_; }
  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const override;
  void checkParameters(DeviceAccessInterface& device) const override;
  void addEntryToEventList(EventList& list) const override;

 private:
  std::string markerI_;
  std::string markerQ_;
  std::vector<uint64_t> channels_;
};

class WaitOnGrid final : public Element {
 public:
  explicit WaitOnGrid(const TimingInterface& timing) : Element(timing) {}

  std::string getDefinitionCode() const override { return {}; }
  std::string getExecutionCode() const override { return "waitOnGrid();"; }
  std::string getResetVariablesCode() const override { return {}; }
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}
  void addEntryToEventList(EventList& list) const override;
  using Element::updateEventList;
  void updateEventList(EventList& list) const override;
};

class SyncTimelines final : public Element {
 public:
  explicit SyncTimelines(const TimingInterface& timing) : Element(timing) {}

  std::string getDefinitionCode() const override { return {}; }
  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return {}; }
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}
  void addEntryToEventList(EventList& list) const override;
  using Element::updateEventList;
  void updateEventList(EventList& list) const override;
};

// "measurement": requires "sinks", a non-empty array of unit names.
std::unique_ptr<MeasurementTrigger> createMeasurementTrigger(const boost::json::object& element,
                                                             const TimingInterface& timing);
// "triggerOutput": requires "duration" (seconds) and "channels".
std::unique_ptr<OutputTrigger> createOutputTrigger(const boost::json::object& element, const TimingInterface& timing);
// "waitForTrigger": requires "source" and "slope".
std::unique_ptr<WaitForTrigger> createWaitForTrigger(const boost::json::object& element, const TimingInterface& timing);
std::unique_ptr<WaitOnGrid> createWaitOnGrid(const TimingInterface& timing);
std::unique_ptr<SyncTimelines> createSyncTimelines(const TimingInterface& timing);

}  // namespace oxmira::timelinelib

namespace oxmira {
template <>
struct EnumStringMapping<timelinelib::TriggerSink> {
  static std::span<const std::pair<timelinelib::TriggerSink, std::string_view>> get();
};
template <>
struct EnumStringMapping<timelinelib::TriggerSource> {
  static std::span<const std::pair<timelinelib::TriggerSource, std::string_view>> get();
};
template <>
struct EnumStringMapping<timelinelib::TriggerSlope> {
  static std::span<const std::pair<timelinelib::TriggerSlope, std::string_view>> get();
};
}  // namespace oxmira
