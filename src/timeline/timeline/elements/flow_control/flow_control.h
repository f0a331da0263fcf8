#pragma once
// Loops: a nested flow of elements run forever (`EndlessLoop`) or a number of times (`ForLoop`); the flow
// creator builds them for the "repeat" and "sweep" frames. A loop's program text is its children's reset
// and pre-loop statements, the loop head and the children's statements; definitions of nested elements
// rise to the top of the program. Its event list tells every pass (an endless loop one pass).

#include <boost/json/fwd.hpp>
#include <memory>

#include "timeline/timeline/flow.h"

namespace oxmira::timelinelib {

class FlowControl : public Flow, public Element {
 public:
  FlowControl(uint64_t iterations, const TimingInterface& timing);
  ~FlowControl() override;

  std::string getDefinitionCode() const override;
  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return {}; }
  std::string getPreLoopExecutionCode() const override { return {}; }
  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const override;
  void checkParameters(DeviceAccessInterface& device) const override;

  // All passes: the sum over the children of their time over `iterations` passes.
  std::chrono::nanoseconds getDuration() const override;
  std::chrono::nanoseconds getDuration(uint64_t repetitions) const override;
  std::chrono::nanoseconds getStepSize() const override { return std::chrono::nanoseconds(0); }

  using Element::updateEventList;
  void updateEventList(EventList& list) const override;
  void addEntryToEventList(EventList& list) const override;
  void addDefinitionEntryToEventList(EventList& list) const override;

  virtual std::string getLoopDefinition() const = 0;
  std::string getResetVariablesCodeBlock() const;
  std::string getPreLoopExecutionCodeBlock() const;
  // The time of one pass, and its growth from one pass to the next.
  std::chrono::nanoseconds getConstDurationPerIteration() const;
  std::chrono::nanoseconds getStepSizePerIteration() const;
  uint64_t getIterations() const { return iterations_; }

 private:
  uint64_t iterations_;
};

class EndlessLoop : public FlowControl {
 public:
  explicit EndlessLoop(const TimingInterface& timing) : FlowControl(1, timing) {}
  std::string getLoopDefinition() const override { return "while(true)\n{"; }
};

// Most passes of a counted loop.
inline constexpr uint64_t kMaxLoopIterations = 2147483647;

class ForLoop : public FlowControl {
 public:
  // VXIOException above kMaxLoopIterations.
  ForLoop(uint64_t iterations, const TimingInterface& timing);
  std::string getLoopDefinition() const override;
};

std::unique_ptr<EndlessLoop> createEndlessLoop(const TimingInterface& timing);
// Requires "iterations", a whole non-negative number.
std::unique_ptr<ForLoop> createForLoop(const boost::json::object& frame, const TimingInterface& timing);

}  // namespace oxmira::timelinelib
