#pragma once
// A wait of fixed length, played as zeros. A wait longer than one play-zero command can cover is played
// as a repeat of the longest command and a remainder; a remainder shorter than the fewest samples a
// command may play borrows from the last full command, so every command keeps to both bounds and the
// played time is the element's length.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

#include "timeline/timeline/elements/common/element.h"

namespace oxmira::timelinelib {

// The event-list type of a played stretch of zeros.
inline constexpr const char* kPlayZeroCommand = "playZero";

class Delay : public Element {
 public:
  Delay(std::chrono::nanoseconds duration, const TimingInterface& timing);

  std::string getDefinitionCode() const override { return {}; }
  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return {}; }
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}

  using Element::updateEventList;
  void updateEventList(EventList& list) const override;
  // One entry when the wait fits one command; VXIOException for a looped wait.
  void addEntryToEventList(EventList& list) const override;

  // The play-zero maximum m, the samples / m and the samples mod m.
  std::tuple<uint64_t, uint64_t, uint64_t> getSamplesForLoopedDelay() const;
  void addLoopedDelayEntryToEventList(EventList& list) const;

 private:
  // The commands of a looped wait: `repeats` times the maximum, then the tail commands (none, one or two).
  struct LoopedPlan {
    uint64_t maximum = 0;
    uint64_t repeats = 0;
    std::vector<uint64_t> tail;
  };
  LoopedPlan loopedPlan() const;
};

// The "delay" element: requires "duration", in seconds.
std::unique_ptr<Delay> createDelay(const boost::json::object& element, const TimingInterface& timing);

}  // namespace oxmira::timelinelib
