#include "timeline/timeline/flow.h"

#include "timeline/timeline/elements/pulse/pulse.h"
#include "timeline/timeline/event_list.h"

namespace oxmira::timelinelib {

Flow::~Flow() = default;

void Flow::addElement(std::unique_ptr<Element> element) {
  if (dynamic_cast<const Pulse*>(element.get()) != nullptr) {
    containsPulse_ = true;
  } else if (const auto* flow = dynamic_cast<const Flow*>(element.get()); flow != nullptr && flow->containsPulse()) {
    containsPulse_ = true;
  }
  elements_.push_back(std::move(element));
}

void Flow::appendCode(std::string& block, const std::string& code) {
  if (!code.empty()) {
    block += code;
    block += '\n';
  }
}

std::string Flow::codeBlock(std::string (TarvDefiner::*role)() const) const {
  std::string block;
  for (const auto& element : elements_) {
    appendCode(block, ((*element).*role)());
  }
  return block;
}

std::string Flow::getDefinitionCodeBlock() const {
  return codeBlock(&TarvDefiner::getDefinitionCode);
}

std::string Flow::getExecutionCodeBlock() const {
  return codeBlock(&TarvDefiner::getExecutionCode);
}

std::string TimelineFlow::getTarv() const {
  std::string program;
  for (const auto& element : predefinedElements_) {
    program += element->getDefinitionCode();
    program += '\n';
  }
  program += getDefinitionCodeBlock();
  program += getExecutionCodeBlock();
  return program;
}

void TimelineFlow::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  for (const auto& element : predefinedElements_) {
    element->setNodes(device, awgIndex);
  }
  for (const auto& element : elements_) {
    element->setNodes(device, awgIndex);
  }
}

void TimelineFlow::addPredefinedElement(std::unique_ptr<Element>&& element) {
  predefinedElements_.push_back(std::move(element));
}

void TimelineFlow::checkParameters(DeviceAccessInterface& device) const {
  for (const auto& element : elements_) {
    element->checkParameters(device);
  }
}

std::string TimelineFlow::getEventList() const {
  const auto walk = [this](EventList& list) {
    for (const auto& element : elements_) {
      element->addDefinitionEntryToEventList(list);
    }
    for (const auto& element : elements_) {
      element->updateEventList(list);
    }
  };
  // Counted first: a flow whose list would pass the bound is refused before any entry is built.
  EventList counted = EventList::counting();
  walk(counted);
  EventList list;
  walk(list);
  return list.toString();
}

}  // namespace oxmira::timelinelib
