/*
 * Builds the program text, duration and event list of a loop from the child elements it holds.
 * Most queries walk the children and combine their answers, and a nested loop answers like any
 * other child, so nesting works by recursion. The iteration count drives the checks, durations and
 * event list; an endless loop uses a count of 1 there.
 */
#include "timeline/timeline/elements/flow_control/flow_control.h"

#include <boost/json/object.hpp>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/event_list.h"

namespace oxmira::timelinelib {

FlowControl::FlowControl(uint64_t iterations, const TimingInterface& timing)
    : Element(timing), iterations_(iterations) {}

FlowControl::~FlowControl() {
  // Children are destroyed from the last added to the first.
  while (!elements_.empty()) {
    elements_.pop_back();
  }
}

std::string FlowControl::getDefinitionCode() const {
  std::string block = getDefinitionCodeBlock();
  // Popping an empty string is undefined, hence the test. The last character goes because an
  // element's text ends without a newline.
  if (!block.empty()) {
    block.pop_back();
  }
  return block;
}

std::string FlowControl::getResetVariablesCodeBlock() const {
  return codeBlock(&TarvDefiner::getResetVariablesCode);
}

std::string FlowControl::getPreLoopExecutionCodeBlock() const {
  return codeBlock(&TarvDefiner::getPreLoopExecutionCode);
}

std::string FlowControl::getExecutionCode() const {
  // Reset and pre-loop statements stand before the loop head but inside this loop's own execution
  // code. A nested loop therefore runs them again on each pass of the outer loop, which is why a
  // loop reports no such code to its parent.
  return getResetVariablesCodeBlock() + getPreLoopExecutionCodeBlock() + getLoopDefinition() + "\n" +
         getExecutionCodeBlock() + "}";
}

void FlowControl::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  for (const auto& element : elements_) {
    element->setNodes(device, awgIndex);
  }
}

void FlowControl::checkParameters(DeviceAccessInterface& device) const {
  for (const auto& element : elements_) {
    element->checkParameters(device);
    // Elements are checked against the count of the loop that directly holds them, not against the
    // product of all enclosing loops.
    element->checkIsWithinLimits(iterations_);
  }
}

std::chrono::nanoseconds FlowControl::getDuration() const {
  std::chrono::nanoseconds total{0};
  for (const auto& element : elements_) {
    // The child is asked for all passes at once because its length may change: 100 ns growing by
    // 10 ns takes 330 ns over 3 passes, not 300.
    total = wrappingSum(total, element->getDuration(iterations_));
  }
  return total;
}

std::chrono::nanoseconds FlowControl::getDuration(uint64_t repetitions) const {
  return wrappingProduct(repetitions, getDuration());
}

std::chrono::nanoseconds FlowControl::getConstDurationPerIteration() const {
  std::chrono::nanoseconds total{0};
  for (const auto& element : elements_) {
    total = wrappingSum(total, element->getDuration());
  }
  return total;
}

std::chrono::nanoseconds FlowControl::getStepSizePerIteration() const {
  std::chrono::nanoseconds total{0};
  for (const auto& element : elements_) {
    total = wrappingSum(total, element->getStepSize());
  }
  return total;
}

void FlowControl::updateEventList(EventList& list) const {
  for (const auto& element : elements_) {
    element->addPreLoopEntryToEventList(list);
  }
  // A nested loop lists all its passes on each outer pass, so a child of a loop of 3 inside a loop
  // of 2 is reached 6 times. With 0 iterations the pre-loop entries remain alone.
  for (uint64_t i = 0; i < iterations_; ++i) {
    for (const auto& element : elements_) {
      element->updateEventList(list, static_cast<unsigned long>(i));
    }
  }
}

void FlowControl::addEntryToEventList(EventList& /*list*/) const {
  throwWithLocation(VXIOException("Cannot generate a single entry for FlowControl without time update."));
}

void FlowControl::addDefinitionEntryToEventList(EventList& list) const {
  for (const auto& element : elements_) {
    element->addDefinitionEntryToEventList(list);
  }
}

ForLoop::ForLoop(uint64_t iterations, const TimingInterface& timing) : FlowControl(iterations, timing) {
  if (iterations > kMaxLoopIterations) {
    throwWithLocation(VXIOException(
        fmt::format("The maximum number of iterations for a Sweep or Repeat frame is {}.", kMaxLoopIterations)));
  }
}

std::string ForLoop::getLoopDefinition() const {
  // The doubled brace prints as one; getExecutionCode adds the closing one.
  return fmt::format("repeat({})\n{{", getIterations());
}

std::unique_ptr<EndlessLoop> createEndlessLoop(const TimingInterface& timing) {
  return std::make_unique<EndlessLoop>(timing);
}

std::unique_ptr<ForLoop> createForLoop(const boost::json::object& frame, const TimingInterface& timing) {
  checkRequiredValues({"iterations"}, frame, "sweep or repeat");
  return std::make_unique<ForLoop>(frame.at("iterations").to_number<uint64_t>(), timing);
}

}  // namespace oxmira::timelinelib
