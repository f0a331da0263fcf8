#include "timeline/timeline/elements/sweep/variable_delay.h"

#include <boost/json/object.hpp>
#include <limits>
#include <optional>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/event_list.h"

namespace oxmira::timelinelib {

namespace {

constexpr uint64_t kMaxDelayRepetitions = 2147483647;
constexpr std::chrono::nanoseconds kFrequencyStepWait{64};

uint64_t onGrid(std::chrono::nanoseconds time, const TimingInterface& timing) {
  return timing.adjustSamplesToGrid(timing.timeToSamples(time));
}

// a * b + c, or none when it does not fit 64 bits.
std::optional<uint64_t> checkedMultiplyAdd(uint64_t a, uint64_t b, uint64_t c) {
  if (b != 0 && a > (std::numeric_limits<uint64_t>::max() - c) / b) {
    return std::nullopt;
  }
  return a * b + c;
}

void throwForIntegerOverflow(uint64_t count, uint64_t loopPlayZero, uint64_t maxPlayZero,
                             const TimingInterface& timing) {
  if (count <= kMaxDelayRepetitions) {
    return;
  }
  const auto longest = timing.samplesToTime(loopPlayZero * kMaxDelayRepetitions + maxPlayZero);
  throwWithLocation(VXIOException(fmt::format(
      "The maximum duration of the variable delay is too long. Make sure that #iterations * stepSize + start is <= "
      "{}ns.",
      longest.count())));
}

}  // namespace

VariableDelay::VariableDelay(TypedValue<std::chrono::nanoseconds, StartTag> start,
                             TypedValue<std::chrono::nanoseconds, StepSizeTag> stepSize, const TimingInterface& timing)
    : Element(timing),
      startSamples_(onGrid(start.value(), timing)),
      stepSamples_(onGrid(stepSize.value(), timing)),
      start_(timing.samplesToTime(startSamples_)),
      stepSize_(timing.samplesToTime(stepSamples_)),
      maxPlayZero_(timing.maxNumSamplesPlayZero()),
      loopPlayZero_(maxPlayZero_ - timing.minNumSamples()),
      variable_(VariableGenerator::get("delay")),
      loopCounter_("loop_count_" + variable_),
      function_("variable_" + variable_) {
  if (startSamples_ > maxPlayZero_) {
    startSamples_ = maxPlayZero_;
    start_ = timing.samplesToTime(maxPlayZero_);
  }
  checkDurationChanged(start.value(), start_, "start");
  checkDurationChanged(stepSize.value(), stepSize_, "stepSize");
}

std::string VariableDelay::getDefinitionCode() const {
  return fmt::format(
      "var {0} = {1};\n"
      "var {2} = 0;\n"
      "void {3}()\n{{\n"
      "const MAX_PZ = {4};\n"
      "const LOOP_PZ = {5};\n"
      "const incr = {6};\n"
      "while({0} > MAX_PZ)\n{{\n"
      "{0} -= LOOP_PZ;\n"
      "++{2};\n"
      "}}\n"
      "playZero({0});\n"
      "repeat({2}) {{playZero(LOOP_PZ);}}\n"
      "{0} += incr;\n"
      "}}",
      variable_, startSamples_, loopCounter_, function_, maxPlayZero_, loopPlayZero_, stepSamples_);
}

std::string VariableDelay::getResetVariablesCode() const {
  return fmt::format("{} = {};\n{} = 0;", variable_, startSamples_, loopCounter_);
}

std::chrono::nanoseconds VariableDelay::getDuration(uint64_t iterations) const {
  const uint64_t start = static_cast<uint64_t>(start_.count());
  const uint64_t step = static_cast<uint64_t>(stepSize_.count());
  const uint64_t pairs = iterations == 0 ? 0 : (iterations % 2 == 0 ? iterations / 2 * (iterations - 1)
                                                                    : (iterations - 1) / 2 * iterations);
  return std::chrono::nanoseconds(static_cast<int64_t>(iterations * start + pairs * step));
}

uint64_t VariableDelay::calcNumDelays(uint64_t iterations) const {
  const uint64_t passes = iterations == 0 ? 0 : iterations - 1;
  const auto nanoseconds =
      checkedMultiplyAdd(passes, static_cast<uint64_t>(stepSize_.count()), static_cast<uint64_t>(start_.count()));
  // A wait that long needs more repetitions than any counter holds, whatever the sample rate.
  constexpr uint64_t kLongestCountedWait = uint64_t{1} << 60;
  if (!nanoseconds || *nanoseconds > kLongestCountedWait) {
    return std::numeric_limits<uint64_t>::max();
  }
  const uint64_t total = timing_.timeToSamples(std::chrono::nanoseconds(static_cast<int64_t>(*nanoseconds)));
  if (total <= maxPlayZero_) {
    return 0;
  }
  if (loopPlayZero_ == 0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return (total - maxPlayZero_ + loopPlayZero_ - 1) / loopPlayZero_;
}

void VariableDelay::checkIsWithinLimits(uint64_t iterations) const {
  throwForIntegerOverflow(calcNumDelays(iterations), loopPlayZero_, maxPlayZero_, timing_);
}

void VariableDelay::addEntryToEventList(EventList& /*list*/) const {
  throwWithLocation(VXIOException(
      "Cannot generate an event list for a timeline flow with a variable delay. Please use a delay element to test "
      "the playZero command."));
}

VariableFrequency::VariableFrequency(int64_t oscillatorIndex, TypedValue<double, StartFreqTag> startFrequency,
                                     TypedValue<double, SweepStepSizeTag> stepSize, const TimingInterface& timing)
    : Element(kFrequencyStepWait, timing),
      oscillatorIndex_(oscillatorIndex),
      startFrequency_(startFrequency.value()),
      stepSize_(stepSize.value()),
      variable_(VariableGenerator::get("i")),
      delay_(kFrequencyStepWait, timing) {}

std::string VariableFrequency::getPreLoopExecutionCode() const {
  return delay_.getExecutionCode() + fmt::format("\nconfigFreqSweep({}, {}, {});", oscillatorIndex_,
                                                 std::to_string(startFrequency_), std::to_string(stepSize_));
}

std::string VariableFrequency::getExecutionCode() const {
  return delay_.getExecutionCode() + fmt::format("\nsetSweepStep({0}, {1});\n++{1};", oscillatorIndex_, variable_);
}

void VariableFrequency::addPreLoopEntryToEventList(EventList& list) const {
  delay_.addEntryToEventList(list);
  list.addEntry("configFreqSweep", 0,
                {{"oscillatorIndex", boost::json::value(oscillatorIndex_)},
                 {"startFrequency", boost::json::value(startFrequency_)},
                 {"stepSize", boost::json::value(stepSize_)}});
  list.addTime(timing_.timeToSamples(delay_.getDuration()));
}

void VariableFrequency::updateEventList(EventList& list, unsigned long iteration) const {
  delay_.addEntryToEventList(list);
  list.addEntry("setSweepStep", timing_.timeToSamples(std::chrono::nanoseconds(0)),
                {{"oscillatorIndex", boost::json::value(oscillatorIndex_)},
                 {"iteration", boost::json::value(static_cast<int64_t>(iteration))}});
  list.addTime(samples_);
}

void VariableFrequency::addEntryToEventList(EventList& /*list*/) const {
  throwWithLocation(VXIOException("Should not be called."));
}

std::unique_ptr<VariableDelay> createVariableDelay(const boost::json::object& element, const TimingInterface& timing) {
  checkRequiredValues({"start", "stepSize"}, element, "Variable Delay");
  const auto start = secToNanoSec(toDouble(element.at("start")));
  const auto stepSize = secToNanoSec(toDouble(element.at("stepSize")));
  return std::make_unique<VariableDelay>(TypedValue<std::chrono::nanoseconds, StartTag>(start),
                                         TypedValue<std::chrono::nanoseconds, StepSizeTag>(stepSize), timing);
}

std::unique_ptr<VariableFrequency> createVariableFrequency(const boost::json::object& element,
                                                           const TimingInterface& timing) {
  checkRequiredValues({"oscillatorIndex", "start", "stepSize"}, element, "VariableFrequency");
  const double start = toDouble(element.at("start"));
  const double stepSize = toDouble(element.at("stepSize"));
  const auto oscillatorIndex = element.at("oscillatorIndex").to_number<int64_t>();
  return std::make_unique<VariableFrequency>(oscillatorIndex, TypedValue<double, StartFreqTag>(start),
                                             TypedValue<double, SweepStepSizeTag>(stepSize), timing);
}

}  // namespace oxmira::timelinelib
