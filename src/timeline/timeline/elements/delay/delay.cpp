/*
 * Plays a wait as one play-zero command or, above the command's maximum, as a planned series of
 * them. The program text and the event list both take the series from the same plan, so they
 * describe the same commands and must keep doing so.
 */
#include "timeline/timeline/elements/delay/delay.h"

#include <boost/json/object.hpp>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/event_list.h"

namespace oxmira::timelinelib {

Delay::Delay(std::chrono::nanoseconds duration, const TimingInterface& timing) : Element(duration, timing) {}

std::tuple<uint64_t, uint64_t, uint64_t> Delay::getSamplesForLoopedDelay() const {
  const uint64_t maximum = timing_.maxNumSamplesPlayZero();
  return {maximum, samples_ / maximum, samples_ % maximum};
}

Delay::LoopedPlan Delay::loopedPlan() const {
  const auto [maximum, repeats, remainder] = getSamplesForLoopedDelay();
  LoopedPlan plan{maximum, repeats, {}};
  if (remainder == 0) {
    return plan;
  }
  const uint64_t minimum = timing_.minNumSamples();
  if (remainder >= minimum) {
    plan.tail.push_back(remainder);
    return plan;
  }
  // The remainder alone is too short: the last full command and the remainder are played as two commands,
  // the second of the minimum length put on the grid.
  const uint64_t shortest = timing_.adjustSamplesToGrid(minimum);
  // Callers in this file come here with more samples than the maximum, so there is a full command
  // to give up. With a maximum of 1024, a minimum of 32 and a grid of 16, 2064 samples are 2 full
  // commands and 16 left over; the plan becomes 1 x 1024, then 1008, then 32, again 2064 in total.
  --plan.repeats;
  plan.tail.push_back(maximum + remainder - shortest);
  plan.tail.push_back(shortest);
  return plan;
}

std::string Delay::getExecutionCode() const {
  const uint64_t maximum = timing_.maxNumSamplesPlayZero();
  if (samples_ <= maximum) {
    return fmt::format("playZero({});", samples_);
  }
  const LoopedPlan plan = loopedPlan();
  std::string code;
  // Borrowing can use up the single full command: 1040 samples with the same bounds leave no
  // repeat, just 1008 and 32.
  if (plan.repeats > 0) {
    code = fmt::format("repeat({}) {{playZero({});}}", plan.repeats, plan.maximum);
  }
  for (const uint64_t samples : plan.tail) {
    if (!code.empty()) {
      code += '\n';
    }
    code += fmt::format("playZero({});", samples);
  }
  return code;
}

void Delay::updateEventList(EventList& list) const {
  if (samples_ <= timing_.maxNumSamplesPlayZero()) {
    list.addEntry(kPlayZeroCommand, samples_);
    list.addTime(samples_);
    return;
  }
  addLoopedDelayEntryToEventList(list);
}

void Delay::addLoopedDelayEntryToEventList(EventList& list) const {
  const LoopedPlan plan = loopedPlan();
  // The time moves on after each entry, so that the next command is entered at its own start.
  for (uint64_t i = 0; i < plan.repeats; ++i) {
    list.addEntry(kPlayZeroCommand, plan.maximum);
    list.addTime(plan.maximum);
  }
  for (const uint64_t samples : plan.tail) {
    list.addEntry(kPlayZeroCommand, samples);
    list.addTime(samples);
  }
}

void Delay::addEntryToEventList(EventList& list) const {
  if (samples_ > timing_.maxNumSamplesPlayZero()) {
    // A series needs the time advanced between its entries, which this method does not do.
    throwWithLocation(VXIOException("Cannot use Delay::addEntryToEventList with looped delay."));
  }
  list.addEntry(kPlayZeroCommand, samples_);
}

std::unique_ptr<Delay> createDelay(const boost::json::object& element, const TimingInterface& timing) {
  checkRequiredValues({"duration"}, element, "Delay");
  return std::make_unique<Delay>(secToNanoSec(toDouble(element.at("duration"))), timing);
}

}  // namespace oxmira::timelinelib
