#pragma once
// The base of every element of the element-list format. An element contributes to four results at once:
//
// - program text (`TarvDefiner`): declarations that head the program, statements that run once before the
//   innermost enclosing loop, the statements that run each time the element is reached, and the statements
//   that give loop-carried variables their start values again;
// - timing (`Duration`): its length on the device's sample grid, per execution and over n executions;
// - node settings (`NodeSetter`): values the program relies on, written through the device access;
// - the event list (`Element`): what the program will do and when.
//
// Texts of one element carry no trailing newline; the flow joins them (flow.h). Elements are built by
// factories from validated JSON, owned by the flow that holds them and immutable afterwards.

#include <chrono>
#include <cstdint>
#include <string>

#include "timeline/timeline-device/timing.h"

namespace oxmira {
class DeviceAccessInterface;
}

namespace oxmira::timelinelib {

class EventList;

class TarvDefiner {
 public:
  virtual ~TarvDefiner() = default;
  virtual std::string getDefinitionCode() const = 0;
  virtual std::string getPreLoopExecutionCode() const = 0;
  virtual std::string getExecutionCode() const = 0;
  virtual std::string getResetVariablesCode() const = 0;
};

// The length of one execution on the sample grid. Elements whose length changes from one loop pass to the
// next override the three queries.
class Duration {
 public:
  // The requested time put on the grid (raised to the minimum, then to the next grid step); a change is
  // logged as a warning naming "duration".
  Duration(std::chrono::nanoseconds requested, const TimingInterface& timing);
  // Zero length; no warning.
  explicit Duration(const TimingInterface& timing);
  virtual ~Duration() = default;

  virtual std::chrono::nanoseconds getDuration() const { return getDuration(1); }
  // n executions in a row. Products that do not fit wrap around rather than overflow.
  virtual std::chrono::nanoseconds getDuration(uint64_t iterations) const;
  virtual std::chrono::nanoseconds getStepSize() const { return std::chrono::nanoseconds(0); }

  uint64_t getNumSamples() const { return samples_; }
  const TimingInterface& getTiming() const { return timing_; }

 protected:
  uint64_t samples_ = 0;
  std::chrono::nanoseconds duration_{0};
  const TimingInterface& timing_;
};

class NodeSetter {
 public:
  virtual ~NodeSetter() = default;
  virtual void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const = 0;
};

class Element : public TarvDefiner, public Duration, public NodeSetter {
 public:
  using Duration::Duration;

  std::string getPreLoopExecutionCode() const override { return {}; }

  // Throws when the element cannot run `iterations` times in a row.
  virtual void checkIsWithinLimits(uint64_t /*iterations*/) const {}
  // Reads the device and throws when the element cannot run on it.
  virtual void checkParameters(DeviceAccessInterface& /*device*/) const {}
  // The entry of one execution, then the time advanced by the element's samples.
  virtual void updateEventList(EventList& list) const;
  // Inside a loop, with the pass index; the base ignores the index.
  virtual void updateEventList(EventList& list, unsigned long iteration) const;
  virtual void addEntryToEventList(EventList& list) const = 0;
  virtual void addPreLoopEntryToEventList(EventList& /*list*/) const {}
  virtual void addDefinitionEntryToEventList(EventList& /*list*/) const {}
};

}  // namespace oxmira::timelinelib
