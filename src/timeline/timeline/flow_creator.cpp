#include "timeline/timeline/flow_creator.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/elements/delay/delay.h"
#include "timeline/timeline/elements/flow_control/flow_control.h"
#include "timeline/timeline/elements/osc_phase/reset_oscillator_phase.h"
#include "timeline/timeline/elements/pulse/wave_index_counter.h"
#include "timeline/timeline/elements/sweep/variable_delay.h"
#include "timeline/timeline/elements/trigger/trigger.h"
#include "timeline/timeline/json_reading.h"
#include "utils/scope_exit.h"

namespace oxmira::timelinelib {

namespace {

// The key and value of the object's first member; later members are ignored.
std::pair<std::string, const boost::json::value*> getJsonValue(const boost::json::value& value,
                                                                const std::string& what) {
  const auto& object = value.as_object();
  if (object.empty()) {
    throwWithLocation(VXIOException("Encountered empty " + what + " object."));
  }
  const auto& first = *object.begin();
  return {std::string(first.key().data(), first.key().size()), &first.value()};
}

const boost::json::object& jsonValueToObject(const boost::json::value& value, const std::string& name) {
  const auto* object = value.if_object();
  if (object == nullptr) {
    throwWithLocation(VXIOException(name + " does not contain an object as value."));
  }
  return *object;
}

std::pair<std::string, const boost::json::object*> getJsonObject(const boost::json::value& value,
                                                                  const std::string& what) {
  const auto [key, member] = getJsonValue(value, what);
  return {key, &jsonValueToObject(*member, key)};
}

// A frame's "name", and the frame's errors prefixed with it.
[[noreturn]] void rethrowInFrame(const std::string& name) {
  try {
    throw;
  } catch (const std::exception& error) {
    VXIOException wrapped("Error in frame '" + name + "': " + readErrorText(error));
    if (const auto* pointer = readErrorPointer(error)) {
      wrapped << JsonPointerInfo(*pointer);
    }
    throwWithLocation(std::move(wrapped));
  }
}

}  // namespace

FlowCreator::FlowCreator(const TimingInterface& timing, const PulseInfo& pulseInfo)
    : timing_(timing), pulseInfo_(pulseInfo) {
  VariableGenerator::reset();
  WaitForTrigger::resetCounter();
  WaveIndexCounter::reset();
}

template <class Token, class F>
void FlowCreator::readMember(const Token& token, F&& read) {
  PointerToken scope(pointer_, token);
  readAt(pointer_, std::forward<F>(read));
}

void FlowCreator::countBuiltElement() {
  if (++builtElements_ > kMaxFlowElements) {
    throwWithLocation(VXIOException(fmt::format("A timeline flow may hold at most {} elements.", kMaxFlowElements)));
  }
}

void FlowCreator::add(Flow& flow, std::unique_ptr<Element> element) {
  countBuiltElement();
  flow.addElement(std::move(element));
}

void FlowCreator::checkIfPulseAllowed() const {
  if (!pulseInfo_.awgOption) {
    throwWithLocation(VXIOException("Please install the AWG option to use pulses in the timeline flow."));
  }
  if (!pulseInfo_.hasModulation) {
    throwWithLocation(VXIOException("Please provide a modulation object to use pulses in the timeline flow."));
  }
}

void FlowCreator::addPredefinedPulses(const boost::json::array& pulses) {
  pointer_.clear();
  readMember("pulses", [&] {
    checkIfPulseAllowed();
    predefinedPulses_.clear();
    predefinedElements_.clear();
    if (pulses.empty()) {
      throwWithLocation(VXIOException("Pulses list cannot be empty."));
    }
    for (size_t index = 0; index < pulses.size(); ++index) {
      readMember(index, [&] {
        const auto declaredPulse = getJsonObject(pulses[index], "pulse");
        const std::string& name = declaredPulse.first;
        readMember(name, [&] {
          if (predefinedPulses_.contains(name)) {
            throwWithLocation(VXIOException("Pulse '" + name + "' is defined multiple times."));
          }
          auto pulse = createPulse(*declaredPulse.second, pulseInfo_.pulseType, timing_);
          countBuiltElement();
          predefinedPulses_[name] = {pulse->getVars(), pulse->getDuration()};
          predefinedElements_.push_back(std::move(pulse));
        });
      });
    }
  });
}

void FlowCreator::addPredefinedFrames(const boost::json::array& frames) {
  pointer_.clear();
  readMember("frames", [&] {
    if (frames.empty()) {
      throwWithLocation(VXIOException("Frames list cannot be empty."));
    }
    for (size_t index = 0; index < frames.size(); ++index) {
      readMember(index, [&] {
        const auto [name, object] = getJsonObject(frames[index], "frame");
        std::string pointer = pointer_;
        appendPointerToken(pointer, name);
        predefinedFrames_.try_emplace(name, DeclaredFrame{*object, std::move(pointer)});
      });
    }
  });
}

void FlowCreator::addPredefinedElements(TimelineFlow& flow) {
  for (auto& element : predefinedElements_) {
    flow.addPredefinedElement(std::move(element));
  }
  predefinedElements_.clear();
}

std::unique_ptr<TimelineFlow> FlowCreator::jsonArrayToFlow(const boost::json::array& array) {
  auto flow = std::make_unique<TimelineFlow>();
  addPredefinedElements(*flow);
  add(*flow, createWaitOnGrid(timing_));
  pointer_.clear();
  readMember("flow", [&] { jsonArrayToFlow(*flow, array, false); });
  return flow;
}

void FlowCreator::jsonArrayToFlow(Flow& flow, const boost::json::array& array, bool insideLoop) {
  if (array.empty()) {
    throwWithLocation(VXIOException("Flow list cannot be empty."));
  }
  for (size_t index = 0; index < array.size(); ++index) {
    readMember(index, [&] { jsonObjectToFrame(flow, array[index], insideLoop); });
  }
}

void FlowCreator::jsonObjectToFrame(Flow& flow, const boost::json::value& item, bool insideLoop) {
  readFrameItem(flow, item.as_object(), insideLoop);
}

void FlowCreator::readFrameItem(Flow& flow, const boost::json::object& object, bool insideLoop) {
  if (object.empty()) {
    throwWithLocation(VXIOException("Encountered empty frame."));
  }
  const auto& first = *object.begin();
  const std::string key(first.key().data(), first.key().size());
  readMember(key, [&] {
    if (const auto* name = first.value().if_string()) {
      followFrameReference(flow, std::string(name->data(), name->size()), insideLoop);
    } else {
      dispatchFrameType(flow, first.value().as_object(), key, insideLoop);
    }
  });
}

void FlowCreator::followFrameReference(Flow& flow, const std::string& name, bool insideLoop) {
  const auto declared = predefinedFrames_.find(name);
  if (declared == predefinedFrames_.end()) {
    throwWithLocation(VXIOException("Frame '" + name + "' is not defined in the frames list."));
  }
  for (const auto& expanding : framesInExpansion_) {
    if (expanding == name) {
      throwWithLocation(VXIOException("Frame '" + name + "' refers to itself."));
    }
  }
  // The declared frame is read in place of the reference, at its own place in the document.
  framesInExpansion_.push_back(name);
  std::string referencePointer = std::exchange(pointer_, declared->second.pointer);
  const ScopeExit restore([&] {
    pointer_ = std::move(referencePointer);
    framesInExpansion_.pop_back();
  });
  readAt(pointer_, [&] { readFrameItem(flow, declared->second.frame, insideLoop); });
}

void FlowCreator::dispatchFrameType(Flow& flow, const boost::json::object& frame, const std::string& type,
                                    bool insideLoop) {
  if (!frame.contains("name")) {
    throwWithLocation(VXIOException("Frame '" + type + "' does not contain 'name' field."));
  }
  const std::string name = readString(frame.at("name"));
  WarningInfo::setFrameName(name);
  try {
    ++frameNesting_;
    const ScopeExit leave([&] { --frameNesting_; });
    if (frameNesting_ > kMaxFrameNesting) {
      throwWithLocation(VXIOException(fmt::format("Frames are nested more than {} deep.", kMaxFrameNesting)));
    }
    handleFrame(flow, frame, type, insideLoop);
  } catch (...) {
    rethrowInFrame(name);
  }
}

void FlowCreator::handleFrame(Flow& flow, const boost::json::object& frame, const std::string& type,
                              bool insideLoop) {
  if (type == "repeat" || type == "sweep") {
    const auto* endless = frame.if_contains("endless");
    if (endless != nullptr && endless->as_bool()) {
      if (type == "sweep") {
        throwWithLocation(VXIOException("Endless sweeps are not allowed."));
      }
      inEndlessRepeat_ = true;
      addFlowControl(flow, createEndlessLoop(timing_), frame, type);
      inEndlessRepeat_ = false;
      return;
    }
    addFlowControl(flow, createForLoop(frame, timing_), frame, type);
    return;
  }
  if (type == "single") {
    dispatchFlowAndElements(flow, frame, type, insideLoop);
    return;
  }
  throwWithLocation(VXIOException("Unknown frame in flow '" + type + "'."));
}

void FlowCreator::addFlowControl(Flow& flow, std::unique_ptr<FlowControl> loop, const boost::json::object& frame,
                                 const std::string& type) {
  dispatchFlowAndElements(*loop, frame, type, true);
  const Divider resolution(timing_.dataRateResolution(DataShape::Samples, timing_.maxDataRate(DataShape::Samples)));
  warnIfNotCommensurable(loop->getConstDurationPerIteration(), resolution, "all elements");
  warnIfNotCommensurable(loop->getStepSizePerIteration(), resolution, "all stepSize steps");
  add(flow, std::move(loop));
}

void FlowCreator::dispatchFlowAndElements(Flow& flow, const boost::json::object& frame, const std::string& type,
                                          bool insideLoop) {
  if (const auto* elements = frame.if_contains("elements")) {
    readMember("elements", [&] { addElements(flow, elements->as_array(), insideLoop); });
  } else if (const auto* nested = frame.if_contains("flow")) {
    readMember("flow", [&] { jsonArrayToFlow(flow, nested->as_array(), insideLoop); });
  } else {
    throwWithLocation(VXIOException("Frame '" + type + "' does not contain 'elements' or 'flow' array."));
  }
}

void FlowCreator::addElements(Flow& flow, const boost::json::array& elements, bool insideLoop) {
  if (elements.empty()) {
    throwWithLocation(VXIOException("Elements list cannot be empty."));
  }
  for (size_t index = 0; index < elements.size(); ++index) {
    readMember(index, [&] { addElementItem(flow, elements[index], insideLoop); });
  }
}

void FlowCreator::throwIfEndlessLoop(const std::string& type) const {
  if (inEndlessRepeat_) {
    throwWithLocation(VXIOException(type + " element is not allowed in endless repeat."));
  }
}

void FlowCreator::addElementItem(Flow& flow, const boost::json::value& item, bool insideLoop) {
  const auto member = getJsonValue(item, "element");
  const std::string& type = member.first;
  const boost::json::value* value = member.second;
  WarningInfo::setElementType(type);
  readMember(type, [&] {
    if (type == "syncTimelines") {
      if (insideLoop) {
        throwWithLocation(VXIOException("syncTimelines cannot be used inside repeat or sweep frames."));
      }
      if (!syncTimelinesAllowed_) {
        throwWithLocation(VXIOException(
            "There can be only one syncTimelines element in a timeline flow and it must be the first element."));
      }
      add(flow, createSyncTimelines(timing_));
      syncTimelinesAllowed_ = false;
      return;
    }
    syncTimelinesAllowed_ = false;
    if (type == "pulse") {
      checkIfPulseAllowed();
      add(flow, createPulse(*value, pulseInfo_.pulseType, predefinedPulses_, timing_));
      return;
    }
    const auto& element = jsonValueToObject(*value, type);
    if (type == "delay") {
      add(flow, createDelay(element, timing_));
    } else if (type == "variableDelay") {
      throwIfEndlessLoop(type);
      add(flow, createVariableDelay(element, timing_));
    } else if (type == "variableFrequency") {
      throwIfEndlessLoop(type);
      add(flow, createVariableFrequency(element, timing_));
    } else if (type == "waitOnGrid") {
      add(flow, createWaitOnGrid(timing_));
    } else if (type == "measurement") {
      add(flow, createMeasurementTrigger(element, timing_));
    } else if (type == "waitForTrigger") {
      add(flow, createWaitForTrigger(element, timing_));
      add(flow, createWaitOnGrid(timing_));
    } else if (type == "resetOscPhase") {
      add(flow, createResetOscillatorPhase(element, timing_));
    } else if (type == "triggerOutput") {
      add(flow, createOutputTrigger(element, timing_));
    } else {
      throwWithLocation(VXIOException("Unknown element '" + type + "'."));
    }
  });
}

}  // namespace oxmira::timelinelib
