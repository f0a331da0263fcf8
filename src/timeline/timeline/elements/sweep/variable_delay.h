#pragma once
// Elements that change from one loop pass to the next. A variable delay waits a time that grows by a fixed
// step per pass: it is played by a generated function that plays the current wait as one play-zero of at
// most the command maximum plus repetitions of a fixed chunk, then adds the step. A variable frequency sets
// an oscillator frequency that grows by a fixed step per pass, through the sequencer's frequency sweep.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>

#include "timeline/timeline/elements/delay/delay.h"
#include "utils/typed_value.h"

namespace oxmira::timelinelib {

struct StartTag {};
struct StepSizeTag {};
struct StartFreqTag {};
struct SweepStepSizeTag {};

class VariableDelay final : public Element {
 public:
  VariableDelay(TypedValue<std::chrono::nanoseconds, StartTag> start,
                TypedValue<std::chrono::nanoseconds, StepSizeTag> stepSize, const TimingInterface& timing);

  std::string getDefinitionCode() const override;
  std::string getExecutionCode() const override { return function_ + "();"; }
  std::string getResetVariablesCode() const override;
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}
  // VXIOException when `iterations` passes need more repetitions of the chunk than a counter holds.
  void checkIsWithinLimits(uint64_t iterations) const override;

  std::chrono::nanoseconds getDuration() const override { return start_; }
  // n starts and n (n - 1) / 2 steps; products that do not fit wrap around.
  std::chrono::nanoseconds getDuration(uint64_t iterations) const override;
  std::chrono::nanoseconds getStepSize() const override { return stepSize_; }

  void addEntryToEventList(EventList& list) const override;

  // Repetitions of the chunk that the last of n passes plays.
  uint64_t calcNumDelays(uint64_t iterations) const;

 private:
  uint64_t startSamples_;
  uint64_t stepSamples_;
  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds stepSize_;
  uint64_t maxPlayZero_;
  uint64_t loopPlayZero_;
  std::string variable_;
  std::string loopCounter_;
  std::string function_;
};

class VariableFrequency final : public Element {
 public:
  VariableFrequency(int64_t oscillatorIndex, TypedValue<double, StartFreqTag> startFrequency,
                    TypedValue<double, SweepStepSizeTag> stepSize, const TimingInterface& timing);

  std::string getDefinitionCode() const override { return "var " + variable_ + " = 0;"; }
  std::string getPreLoopExecutionCode() const override;
  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return variable_ + " = 0;"; }
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}

  using Element::updateEventList;
  void updateEventList(EventList& list, unsigned long iteration) const override;
  void addPreLoopEntryToEventList(EventList& list) const override;
  void addEntryToEventList(EventList& list) const override;

  std::string getVar() const { return variable_; }
  std::string getOscIndex() const { return std::to_string(oscillatorIndex_); }
  std::string getStartFrequency() const { return std::to_string(startFrequency_); }
  std::string getSweepStepSize() const { return std::to_string(stepSize_); }

 private:
  int64_t oscillatorIndex_;
  double startFrequency_;
  double stepSize_;
  std::string variable_;
  Delay delay_;
};

// "variableDelay": requires "start" and "stepSize", in seconds.
std::unique_ptr<VariableDelay> createVariableDelay(const boost::json::object& element, const TimingInterface& timing);
// "variableFrequency": requires "oscillatorIndex", "start" and "stepSize" (Hz).
std::unique_ptr<VariableFrequency> createVariableFrequency(const boost::json::object& element,
                                                           const TimingInterface& timing);

}  // namespace oxmira::timelinelib
